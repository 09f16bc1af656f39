#include "content_header.h"

#include <limits.h>
#include <string.h>

namespace {

// Decoded byte by byte, so the result does not depend on the host's byte order.
uint32_t decodeLittleEndian32(const unsigned char* bytes) {
    uint32_t value = 0;
    for (size_t i = sizeof value; i > 0; --i) {
        value = static_cast<uint32_t>(value << CHAR_BIT) | bytes[i - 1];
    }
    return value;
}

// The match rule, in its order: complete, then lead, tag and version.
bool hasVersion(const ContentHeader& header, bool complete, uint8_t version) {
    return complete && header.lead == expectedLead &&
           memcmp(header.tag, expectedTag, sizeof expectedTag) == 0 && header.version == version;
}

} // namespace

// The record's field offsets are the file's, so they place each field's bytes.
ContentHeader decodeContentHeader(const unsigned char (&bytes)[headerSize]) {
    ContentHeader header{};
    header.lead = decodeLittleEndian32(&bytes[offsetof(ContentHeader, lead)]);
    memcpy(header.tag, &bytes[offsetof(ContentHeader, tag)], sizeof header.tag);
    header.version = bytes[offsetof(ContentHeader, version)];
    return header;
}

bool readContentHeader(FILE* stream, ContentHeader& header) {
    if (stream == nullptr) {
        return false;
    }
    unsigned char bytes[headerSize] = {};
    if (fread(bytes, 1, sizeof bytes, stream) != sizeof bytes) {
        return false;
    }
    header = decodeContentHeader(bytes);
    return true;
}

bool isRepairable(const ContentHeader& header, bool complete) {
    return hasVersion(header, complete, repairableVersion);
}

bool isAlreadyRepaired(const ContentHeader& header, bool complete) {
    return hasVersion(header, complete, repairedVersion);
}
