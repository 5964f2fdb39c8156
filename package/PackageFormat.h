/* The self-extracting download: the layout the packer writes and the loader
 * reads. Shared by the loader (C) and the packer (C++).
 *
 * A download file is
 *
 *     [loader ELF][zero padding to 4096][payload][anything appended later]
 *
 * The loader never looks at the end of its file (a signature may be appended
 * there); it finds the payload through a descriptor in its own image, which
 * the packer fills in: a struct OmbraDescriptor in the section
 * OMBRA_DESCRIPTOR_SECTION, starting with OMBRA_DESCRIPTOR_MAGIC, a byte
 * string that occurs exactly once in the loader file.
 *
 * The payload is a sequence of zstd frames with content sizes and content
 * checksums. Each frame holds one record stream:
 *
 *     struct OmbraStreamHeader, records..., an end record
 *
 * and each record is a struct OmbraRecord, then the name (name_length bytes,
 * no terminator), then for a file its size bytes of data. The first frame
 * holds the directories (parents before children) and no files; every other
 * frame holds files only, so that they can be unpacked side by side once the
 * directories exist. All integers are little-endian.
 *
 * Names are relative and '/'-separated: no leading '/', no empty, "." or ".."
 * component, no byte below 0x20 nor 0x7f, at most OMBRA_MAX_NAME bytes and
 * OMBRA_MAX_COMPONENT bytes a component. The top-level name
 * OMBRA_COMPLETE_MARKER is the loader's own. Files are 0755 or 0644,
 * directories 0755; there are no links.
 *
 * A file record may carry OMBRA_FLAG_X86: the code of that x86-64 ELF file
 * (ombra_x86_code_range) went through ombra_x86_filter(encode) so that the
 * targets of calls, jumps and RIP-relative operands repeat and compress
 * better; the loader reverses it before writing the file.
 */
#ifndef OMBRA_PACKAGE_FORMAT_H
#define OMBRA_PACKAGE_FORMAT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OMBRA_DESCRIPTOR_SECTION ".ombra_payload"
/* 16 bytes, no terminator in the descriptor. */
#define OMBRA_DESCRIPTOR_MAGIC                                                                     \
    "\x7f"                                                                                         \
    "OMBRA-LOADER\x01\xfe\x5a"
#define OMBRA_DESCRIPTOR_MAGIC_SIZE 16
#define OMBRA_FORMAT_VERSION 1u

#define OMBRA_CONTENT_ID_SIZE 64 /* lower-case hex SHA-256 of the payload */
#define OMBRA_MAX_NAME 1024
#define OMBRA_MAX_COMPONENT 255
#define OMBRA_PAYLOAD_ALIGN 4096
/* At most this many frames, and at most this many bytes unpacked. */
#define OMBRA_MAX_FRAMES 64
#define OMBRA_MAX_STREAM_SIZE ((uint64_t)16 << 30)

#define OMBRA_COMPLETE_MARKER ".complete"
/* The first line of the marker; then one line per entry:
 * "<d|f> <mode in octal> <size in decimal> <name>\n". */
#define OMBRA_COMPLETE_HEADER "ombra-complete 1\n"

struct OmbraDescriptor {
    unsigned char magic[OMBRA_DESCRIPTOR_MAGIC_SIZE];
    uint32_t version;     /* OMBRA_FORMAT_VERSION */
    uint32_t frame_count; /* frames in the payload */
    uint64_t payload_offset;
    uint64_t payload_size; /* 0 in a loader that is not packed yet */
    uint64_t stream_size;  /* all frames' content sizes together */
    char content_id[OMBRA_CONTENT_ID_SIZE + 1];
    char entry[OMBRA_MAX_NAME + 1]; /* the program to start, NUL-terminated */
};

#define OMBRA_STREAM_MAGIC "OMBRSTRM"
#define OMBRA_STREAM_MAGIC_SIZE 8

struct OmbraStreamHeader {
    unsigned char magic[OMBRA_STREAM_MAGIC_SIZE];
    uint32_t frame_index; /* this frame's place in the payload */
    uint32_t frame_count;
};

enum {
    OMBRA_RECORD_END = 0,
    OMBRA_RECORD_DIRECTORY = 1,
    OMBRA_RECORD_FILE = 2,
};

#define OMBRA_FLAG_X86 0x01u

struct OmbraRecord {
    uint8_t type;
    uint8_t flags;
    uint16_t name_length;
    uint32_t mode;
    uint64_t size; /* data bytes after the name; 0 for a directory */
};

#ifdef __cplusplus
static_assert(sizeof(OmbraStreamHeader) == 16, "stream header layout");
static_assert(sizeof(OmbraRecord) == 16, "record layout");
#else
_Static_assert(sizeof(struct OmbraStreamHeader) == 16, "stream header layout");
_Static_assert(sizeof(struct OmbraRecord) == 16, "record layout");
#endif

/* Whether a relative name may appear in a payload. */
static inline int ombra_name_is_valid(const char* name, size_t length) {
    if (length == 0 || length > OMBRA_MAX_NAME) {
        return 0;
    }
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && name[i] != '/') {
            const unsigned char c = (unsigned char)name[i];
            if (c < 0x20 || c == 0x7f) {
                return 0;
            }
            continue;
        }
        const size_t part = i - start;
        if (part == 0 || part > OMBRA_MAX_COMPONENT) {
            return 0;
        }
        if (name[start] == '.' && (part == 1 || (part == 2 && name[start + 1] == '.'))) {
            return 0;
        }
        start = i + 1;
    }
    const size_t marker = sizeof(OMBRA_COMPLETE_MARKER) - 1;
    return !(length == marker && memcmp(name, OMBRA_COMPLETE_MARKER, marker) == 0);
}

static inline uint32_t ombra_load32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static inline void ombra_store32(uint8_t* p, uint32_t value) {
    p[0] = (uint8_t)value;
    p[1] = (uint8_t)(value >> 8);
    p[2] = (uint8_t)(value >> 16);
    p[3] = (uint8_t)(value >> 24);
}

static inline uint64_t ombra_load64(const uint8_t* p) {
    return (uint64_t)ombra_load32(p) | (uint64_t)ombra_load32(p + 4) << 32;
}

/* The part of an x86-64 ELF file that ombra_x86_filter works on: from the
 * first to the end of the last executable load segment, but never the ELF
 * header or the program headers, which this reads, so that the range is the
 * same before and after the filter. 0 when the file is not such a file or
 * has no code. */
static inline int ombra_x86_code_range(const uint8_t* data, size_t size, size_t* begin,
                                       size_t* end) {
    if (size < 64 ||
        memcmp(data,
               "\x7f"
               "ELF",
               4) != 0 ||
        data[4] != 2 /* 64-bit */ || data[5] != 1 /* little-endian */ ||
        (data[18] | data[19] << 8) != 62 /* x86-64 */) {
        return 0;
    }
    const uint64_t table = ombra_load64(data + 32);
    const uint64_t entry_size = (uint64_t)(data[54] | data[55] << 8);
    const uint64_t count = (uint64_t)(data[56] | data[57] << 8);
    if (entry_size < 56 || table > size || count > (size - table) / entry_size) {
        return 0;
    }
    uint64_t low = UINT64_MAX, high = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const uint8_t* header = data + table + i * entry_size;
        const uint64_t offset = ombra_load64(header + 8);
        const uint64_t length = ombra_load64(header + 32);
        if (ombra_load32(header) != 1 /* PT_LOAD */ || (ombra_load32(header + 4) & 1) == 0 ||
            offset > size || length > size - offset) {
            continue;
        }
        low = offset < low ? offset : low;
        high = offset + length > high ? offset + length : high;
    }
    uint64_t floor = table + count * entry_size;
    floor = floor < 64 ? 64 : floor;
    low = low < floor ? floor : low;
    if (low >= high) {
        return 0;
    }
    *begin = (size_t)low;
    *end = (size_t)high;
    return 1;
}

/* Turns the relative targets of x86-64 code into absolute ones (encode) or
 * back. The scan visits the same positions in both directions: a decision at
 * position i reads bytes that no later conversion changes, and a conversion
 * changes only the four bytes that the scan then skips.
 *  - E8/E9 rel32 (call, jmp) whose top byte is 00 or FF: a 25-bit signed
 *    value, kept 25-bit signed so that the top byte stays 00 or FF. Any
 *    E8/E9 skips its four bytes, converted or not.
 *  - REX prefix, then mov, lea, cmp or add with ModRM mod=00 rm=101 (RIP +
 *    disp32).
 *  - FF 15 / FF 25 (call or jmp through a RIP-relative pointer).
 * The last seven bytes are never converted. Written to branch once per byte
 * in the common case: it runs on every byte of code the loader unpacks. */
static inline void ombra_x86_filter(uint8_t* data, size_t size, int encode) {
    /* Opcodes 03 add, 39/3b cmp, 89/8b mov, 8d lea; rows of 16, the rest 0 */
    /* clang-format off */
    static const uint8_t rip_opcodes[256] = {
        0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 1, 0, 0,
    };
    /* clang-format on */
    if (size < 8) {
        return;
    }
    const size_t limit = size - 8;
    size_t i = 0;
    while (i <= limit) {
        const uint8_t c = data[i];
        const uint8_t op = data[i + 1];
        const unsigned call = (c & 0xfe) == 0xe8;
        const unsigned rip =
            ((c & 0xf0) == 0x40) & rip_opcodes[op] & ((data[i + 2] & 0xc7) == 0x05);
        const unsigned indirect = (c == 0xff) & ((op == 0x15) | (op == 0x25));
        if (!(call | rip | indirect)) {
            ++i;
            continue;
        }
        if (call) {
            const uint8_t top = data[i + 4];
            if (top == 0x00 || top == 0xff) {
                const uint32_t at = (uint32_t)(i + 5);
                const uint32_t value = ombra_load32(data + i + 1);
                uint32_t moved = encode ? value + at : value - at;
                moved = (moved & 0x01000000u) ? (moved | 0xff000000u) : (moved & 0x00ffffffu);
                ombra_store32(data + i + 1, moved);
            }
            i += 5;
            continue;
        }
        /* disp32 after REX, opcode, ModRM, or after FF, ModRM */
        const size_t field = i + 2 + rip;
        const uint32_t at = (uint32_t)(field + 4);
        const uint32_t value = ombra_load32(data + field);
        ombra_store32(data + field, encode ? value + at : value - at);
        i = field + 4;
    }
}

#ifdef __cplusplus
}
#endif

#endif
