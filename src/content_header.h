// The leading bytes of a content file: their layout, the values that make a
// file repairable, and the one byte that the repair rewrites.
//
// The tool is built without the C++ library, so this header uses the C
// library through its own headers only; the tests include it too.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#pragma pack(push, 1)
struct ContentHeader {
    uint32_t lead; // little-endian in the file
    char tag[4];   // ASCII, no terminator
    uint8_t version;
};
#pragma pack(pop)

// The number of leading bytes that are read and compared.
constexpr size_t headerSize = 9;

constexpr uint32_t expectedLead = 28;
inline constexpr char expectedTag[4] = {'V', 'R', 'A', 'X'};
constexpr uint8_t repairableVersion = 2;

// The repair: the byte at versionOffset becomes repairedVersion, nothing else changes.
constexpr long versionOffset = 8;
constexpr uint8_t repairedVersion = 3;

static_assert(sizeof(ContentHeader) == headerSize, "the record is the file's nine leading bytes");
static_assert(sizeof(ContentHeader::lead) == 4 && sizeof(ContentHeader::tag) == 4 &&
                  sizeof(ContentHeader::version) == 1,
              "the file format fixes each field's size");
static_assert(offsetof(ContentHeader, tag) == sizeof(ContentHeader::lead) &&
                  offsetof(ContentHeader, version) ==
                      offsetof(ContentHeader, tag) + sizeof(ContentHeader::tag),
              "the fields follow each other without a gap");
static_assert(offsetof(ContentHeader, version) == versionOffset,
              "the repair rewrites the record's version byte");

// The record that the nine leading bytes of a content file hold.
ContentHeader decodeContentHeader(const unsigned char (&bytes)[headerSize]);

// Reads the first nine bytes of a stream positioned at the start of a content
// file. Returns true only when all nine were obtained; a null stream (one that
// failed to open) or one that ends early yields false.
bool readContentHeader(FILE* stream, ContentHeader& header);

// True only for a complete header whose lead, tag and version all hold the
// expected values exactly.
bool isRepairable(const ContentHeader& header, bool complete);

// True only for a complete header with the expected lead and tag at the
// version that the repair writes: a file that has been repaired already.
bool isAlreadyRepaired(const ContentHeader& header, bool complete);
