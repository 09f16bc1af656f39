#include "header_cases.h"

#include <cstddef>

namespace {

// The helpers copy what they are given inside, rather than take it by value:
// with every row inlined into headerCases(), GCC 12 at -O3 for s390x
// otherwise warns that a vector frees a pointer it did not allocate
// (-Wfree-nonheap-object). No row alone draws the warning, no other target
// or level does, and AddressSanitizer finds nothing in the same code: the
// analysis loses track of which vector owns which buffer.
Bytes withByte(const Bytes& original, std::size_t offset, unsigned char value) {
    Bytes bytes = original;
    bytes.at(offset) = value;
    return bytes;
}

Bytes withTag(const Bytes& original, const char (&tag)[5]) {
    Bytes bytes = original;
    for (std::size_t i = 0; i < 4; ++i) {
        bytes.at(4 + i) = static_cast<unsigned char>(tag[i]);
    }
    return bytes;
}

Bytes followedBy(Bytes bytes, const Bytes& rest) {
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

Bytes firstBytes(const Bytes& bytes, std::size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

} // namespace

Bytes repairableHeader() {
    return {0x1C, 0x00, 0x00, 0x00, 0x56, 0x52, 0x41, 0x58, 0x02};
}

const std::vector<HeaderCase>& headerCases() {
    const Bytes good = repairableHeader();
    static const std::vector<HeaderCase> cases = {
        {"Repairable", good, Verdict::repairable},
        {"RepairableFollowedByFF", followedBy(good, {0xFF, 0xFF, 0xFF}), Verdict::repairable},
        {"RepairableFollowedByLineEndsAndEof", followedBy(good, {0x0D, 0x0A, 0x1A, 0x00, 0x0A}),
         Verdict::repairable},

        {"AlreadyRepairedVersion3", withByte(good, 8, 0x03), Verdict::alreadyRepaired},
        {"Version0", withByte(good, 8, 0x00), Verdict::notValid},
        {"Version1", withByte(good, 8, 0x01), Verdict::notValid},
        {"Version4", withByte(good, 8, 0x04), Verdict::notValid},
        {"VersionFF", withByte(good, 8, 0xFF), Verdict::notValid},
        {"Version3WithLead29", withByte(withByte(good, 8, 0x03), 0, 0x1D), Verdict::notValid},
        {"Version3WithTagLowerCase", withTag(withByte(good, 8, 0x03), "vrax"), Verdict::notValid},

        {"LeadInBigEndianOrder",
         {0x00, 0x00, 0x00, 0x1C, 0x56, 0x52, 0x41, 0x58, 0x02},
         Verdict::notValid},
        {"Lead27", withByte(good, 0, 0x1B), Verdict::notValid},
        {"Lead29", withByte(good, 0, 0x1D), Verdict::notValid},
        {"LeadLowByteRightHighByteSet", withByte(good, 3, 0x01), Verdict::notValid},
        {"LeadSecondByteSet", withByte(good, 1, 0x01), Verdict::notValid},
        {"LeadThirdByteSet", withByte(good, 2, 0x01), Verdict::notValid},

        {"TagLowerCase", withTag(good, "vrax"), Verdict::notValid},
        {"TagLastLetterLowerCase", withTag(good, "VRAx"), Verdict::notValid},
        {"TagSecondLetterChanged", withTag(good, "VQAX"), Verdict::notValid},
        {"TagThirdLetterChanged", withTag(good, "VRBX"), Verdict::notValid},
        {"TagReversed", withTag(good, "XARV"), Verdict::notValid},
        {"TagEndsInNul", withTag(good, "VRA\0"), Verdict::notValid},
        {"TagWithLeadingSpace", withTag(good, " VRA"), Verdict::notValid},

        {"AllZero", Bytes(9, 0x00), Verdict::notValid},
        {"Empty", {}, Verdict::notValid},
        {"OneByte", firstBytes(good, 1), Verdict::notValid},
        {"LeadOnly", firstBytes(good, 4), Verdict::notValid},
        {"EightBytesOfRepairableHeader", firstBytes(good, 8), Verdict::notValid},
    };
    return cases;
}

void PrintTo(const HeaderCase& headerCase, std::ostream* out) {
    static const char* const digits = "0123456789ABCDEF";
    *out << headerCase.name << " [";
    for (std::size_t i = 0; i < headerCase.bytes.size(); ++i) {
        const unsigned char byte = headerCase.bytes[i];
        *out << (i == 0 ? "" : " ") << digits[byte >> 4U] << digits[byte & 0x0FU];
    }
    *out << "]";
}
