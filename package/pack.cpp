// ombra-pack: makes the download file from the loader and the program's
// folder.
//
//   ombra-pack --stub <loader> --entry <relative name> --out <file>
//              [--level <1..22>] [--frames <n>] <folder>
//
// --level is zstd's (19 unless given; long-distance matching from 10 on),
// --frames the number of frames the files are spread over (2 unless given).
//
// The folder is walked in sorted order. Folders and regular files only: a
// symbolic link to a regular file is stored as that file under the link's
// name (as a copy would be), any other link, a device, a pipe or a socket is
// refused, and so is a file with the set-user-ID, set-group-ID or sticky bit.
// A file with any execute bit is stored as 0755, any other as 0644, folders
// as 0755. Names must be ones the loader accepts (see PackageFormat.h).
//
// The files are spread over --frames zstd frames of about equal size (the
// loader unpacks them side by side), each compressed with the whole frame as
// its window from level 10 on. The code of x86-64 ELF files goes through the
// code filter of PackageFormat.h first, checked here to reverse. The output
// is written beside --out and renamed into place.
//
// For the loader's tests, --stream <file> (repeated) packs prepared record
// streams as they are, one frame each, instead of a folder; they are not
// checked.
#include "package/PackageFormat.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <openssl/evp.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zstd.h>

namespace fs = std::filesystem;

namespace {

// The one error type used for packing failures; main prints its message after "ombra-pack: " and
// returns 1, while command-line mistakes go through Usage and exit with 2 instead.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parse returns these only with stub, entry and out set and exactly one of folder and streams
// given; level and frames keep these defaults unless given.
struct Options {
    fs::path stub;
    std::string entry;
    fs::path out;
    fs::path folder;
    std::vector<fs::path> streams;
    int level = 19;
    unsigned frames = 2;
};

// One walked item: name is relative to the root with "/" between parts, source is the path read
// when packing, and size comes from the stat taken during the walk, so FolderStreams can compare
// it with what it reads later.
struct Entry {
    std::string name;
    bool directory = false;
    uint32_t mode = 0;
    fs::path source;
    uint64_t size = 0;
};

// Callers pass errno straight after the failing call, before anything else can change it.
std::string Describe(const fs::path& path, int err) {
    return path.string() + ": " + std::strerror(err);
}

// Reads the whole file into memory; an empty file gives an empty vector, not an error. A failed
// open reports errno, while a later read error reports only the path.
std::vector<uint8_t> ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw Failure("cannot read " + Describe(path, errno));
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (in.bad()) {
        throw Failure("cannot read " + path.string());
    }
    return bytes;
}

// Adds the entries below folder (named relative to the root) in sorted order,
// each folder before what it holds.
void Walk(const fs::path& root, const std::string& prefix, std::vector<Entry>& entries) {
    // Names are gathered and sorted before any recursion because directory_iterator gives no
    // order; a root holding b and a/x yields a, a/x, b.
    std::vector<std::string> names;
    const fs::path folder = prefix.empty() ? root : root / prefix;
    std::error_code ec;
    // The loop stops at the first error, which the check below turns into a failure rather than a
    // short listing.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) {
        throw Failure("cannot list " + folder.string() + ": " + ec.message());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& leaf : names) {
        const std::string name = prefix.empty() ? leaf : prefix + "/" + leaf;
        const fs::path path = root / name;
        // The whole relative name is checked before anything is examined, so a bad name fails even
        // for an entry that would be refused for another reason.
        if (!ombra_name_is_valid(name.data(), name.size())) {
            throw Failure("the name " + path.string() + " cannot be packed");
        }
        struct stat st {};
        // lstat shows the link itself; for a link, stat then overwrites st with the target's
        // status, so the special-bit check, the mode and the size below all describe the target.
        if (::lstat(path.c_str(), &st) != 0) {
            throw Failure("cannot examine " + Describe(path, errno));
        }
        if (S_ISLNK(st.st_mode)) {
            if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
                throw Failure(path.string() + " is a symbolic link to something other than a " +
                              "regular file");
            }
        }
        Entry entry;
        entry.name = name;
        entry.source = path;
        if ((st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) {
            throw Failure(path.string() + " has the set-user-ID, set-group-ID or sticky bit");
        }
        if (S_ISDIR(st.st_mode)) {
            entry.directory = true;
            entry.mode = 0755;
            entries.push_back(entry);
            Walk(root, name, entries);
        } else if (S_ISREG(st.st_mode)) {
            // Any of the three execute bits counts: 0700 becomes 0755 and 0640 becomes 0644.
            entry.mode = (st.st_mode & 0111) ? 0755 : 0644;
            entry.size = static_cast<uint64_t>(st.st_size);
            entries.push_back(entry);
        } else {
            throw Failure(path.string() + " is neither a regular file nor a folder");
        }
    }
}

// Copies the value's bytes as they lie in memory, in host byte order and padding included; the
// header and record structs below start zeroed so those padding bytes are zero.
template <typename T>
void Append(std::vector<uint8_t>& out, const T& value) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

// Every stream starts with this header; index 0 is the folder stream and count is the total number
// of streams.
void AppendHeader(std::vector<uint8_t>& out, uint32_t index, uint32_t count) {
    OmbraStreamHeader header{};
    std::memcpy(header.magic, OMBRA_STREAM_MAGIC, OMBRA_STREAM_MAGIC_SIZE);
    header.frame_index = index;
    header.frame_count = count;
    Append(out, header);
}

// The record is followed directly by the name's bytes with no terminator; end records pass an
// empty name, mode 0 and size 0.
void AppendRecord(std::vector<uint8_t>& out, uint8_t type, uint8_t flags, const std::string& name,
                  uint32_t mode, uint64_t size) {
    OmbraRecord record{};
    record.type = type;
    record.flags = flags;
    record.name_length = static_cast<uint16_t>(name.size());
    record.mode = mode;
    record.size = size;
    Append(out, record);
    out.insert(out.end(), name.begin(), name.end());
}

// The record streams of a folder: the folders in the first, the files spread
// over the others by size, largest first onto the lightest, each in name
// order.
std::vector<std::vector<uint8_t>> FolderStreams(const Options& options) {
    std::vector<Entry> entries;
    Walk(options.folder, "", entries);
    std::vector<const Entry*> files;
    for (const Entry& entry : entries) {
        if (!entry.directory) {
            files.push_back(&entry);
        }
    }
    // The entry must be among the files, a link to a regular file included, and must have had an
    // execute bit, which Walk turned into mode 0755.
    const auto entry = std::find_if(files.begin(), files.end(),
                                    [&](const Entry* e) { return e->name == options.entry; });
    if (entry == files.end() || (*entry)->mode != 0755) {
        throw Failure("the folder has no executable file " + options.entry);
    }

    // At least one group, since the entry file was found; fewer files than --frames gives one
    // group per file.
    const size_t groups = std::min<size_t>(options.frames, files.size());
    std::vector<std::vector<const Entry*>> frames(groups);
    std::vector<uint64_t> load(groups, 0);
    std::vector<const Entry*> bySize(files);
    // stable_sort keeps walk order among equal sizes, so the spread is the same on every run. With
    // two groups and sizes 5, 4, 3, 3: 5 goes to group 0, 4 to group 1, the first 3 to group 1
    // (load 7), the last 3 to group 0 (load 8); min_element takes the first of equal loads.
    std::stable_sort(bySize.begin(), bySize.end(),
                     [](const Entry* a, const Entry* b) { return a->size > b->size; });
    for (const Entry* file : bySize) {
        const size_t lightest =
            static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
        frames[lightest].push_back(file);
        load[lightest] += file->size;
    }

    // One stream more than the groups, because stream 0 holds only folder records: with --frames 2
    // and at least two files there are three streams.
    const uint32_t count = static_cast<uint32_t>(groups + 1);
    std::vector<std::vector<uint8_t>> streams(count);
    AppendHeader(streams[0], 0, count);
    // Entries are in walk order, so each folder's record comes before those of the folders inside
    // it.
    for (const Entry& e : entries) {
        if (e.directory) {
            AppendRecord(streams[0], OMBRA_RECORD_DIRECTORY, 0, e.name, e.mode, 0);
        }
    }
    AppendRecord(streams[0], OMBRA_RECORD_END, 0, "", 0, 0);
    for (size_t g = 0; g < groups; ++g) {
        // Sorted again by name, so file order within a frame does not depend on the size order
        // used to spread them.
        std::sort(frames[g].begin(), frames[g].end(),
                  [](const Entry* a, const Entry* b) { return a->name < b->name; });
        std::vector<uint8_t>& out = streams[g + 1];
        AppendHeader(out, static_cast<uint32_t>(g + 1), count);
        for (const Entry* file : frames[g]) {
            // The size read must equal the size the walk saw, or the file grew or shrank in
            // between and the record would not match the walk.
            std::vector<uint8_t> data = ReadBytes(file->source);
            if (data.size() != file->size) {
                throw Failure(file->source.string() + " changed while it was packed");
            }
            uint8_t flags = 0;
            size_t begin = 0, end = 0;
            // begin and end are offsets into data; only files for which a code range is found are
            // filtered and flagged.
            if (ombra_x86_code_range(data.data(), data.size(), &begin, &end)) {
                // The loader must get the same bytes back; checked here, once.
                const std::vector<uint8_t> check(data);
                // The filter runs in place in the forward direction (1), so the stored bytes and
                // the record size stay the same length as the file.
                ombra_x86_filter(data.data() + begin, end - begin, 1);
                std::vector<uint8_t> back(data);
                // The range found on the filtered bytes must be the one found on the original, so
                // the range is the same whether it is searched for before or after filtering.
                size_t backBegin = 0, backEnd = 0;
                if (!ombra_x86_code_range(back.data(), back.size(), &backBegin, &backEnd) ||
                    backBegin != begin || backEnd != end) {
                    throw Failure("the code range moves under the filter in " +
                                  file->source.string());
                }
                // Direction 0 must give back the original byte for byte, or the file is refused.
                ombra_x86_filter(back.data() + begin, end - begin, 0);
                if (back != check) {
                    throw Failure("the code filter does not reverse on " + file->source.string());
                }
                flags = OMBRA_FLAG_X86;
            }
            AppendRecord(out, OMBRA_RECORD_FILE, flags, file->name, file->mode, data.size());
            out.insert(out.end(), data.begin(), data.end());
        }
        AppendRecord(out, OMBRA_RECORD_END, 0, "", 0, 0);
    }
    return streams;
}

// Makes one complete zstd frame, with a checksum and the content size in its header, in a single
// ZSTD_compress2 call into a buffer of ZSTD_compressBound bytes, so output space is never short.
// The context is freed before the error check, so it is released on failure too.
std::vector<uint8_t> Compress(const std::vector<uint8_t>& stream, int level) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    if (context == nullptr) {
        throw Failure("out of memory");
    }
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
    if (level >= 10) {
        // The loader decompresses each frame in one piece, so the window may
        // span the frame; long matches find code shared between libraries.
        ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
        // 2^27 bytes, a 128 MiB window.
        ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, 27);
    }
    std::vector<uint8_t> out(ZSTD_compressBound(stream.size()));
    const size_t size =
        ZSTD_compress2(context, out.data(), out.size(), stream.data(), stream.size());
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(size)) {
        throw Failure(std::string("compression failed: ") + ZSTD_getErrorName(size));
    }
    out.resize(size);
    return out;
}

// Threads take stream indices from the atomic counter, and each result goes into its own slot, so
// frame i always belongs to stream i, whichever thread finishes first. Errors are caught inside
// the threads and the lowest-indexed one is thrown only after all threads have joined.
std::vector<std::vector<uint8_t>> CompressAll(const std::vector<std::vector<uint8_t>>& streams,
                                              int level) {
    std::vector<std::vector<uint8_t>> frames(streams.size());
    std::vector<std::string> errors(streams.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next++) < streams.size();) {
            try {
                frames[i] = Compress(streams[i], level);
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        }
    };
    // hardware_concurrency may return 0, hence the floor of 1. The calling thread works too, so 8
    // cores and 3 streams start 2 more threads.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < std::min<size_t>(cores, streams.size()); ++i) {
        threads.emplace_back(work);
    }
    work();
    for (auto& thread : threads) {
        thread.join();
    }
    for (const std::string& error : errors) {
        if (!error.empty()) {
            throw Failure(error);
        }
    }
    return frames;
}

// Gives 64 lowercase hex digits, high nibble first: a byte 0xa3 becomes "a3".
std::string Sha256Hex(const std::vector<uint8_t>& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
        length != 32) {
        throw Failure("cannot compute the payload's SHA-256");
    }
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

// Where the loader's descriptor starts: its magic must be there exactly once.
size_t FindDescriptor(const std::vector<uint8_t>& stub, const fs::path& path) {
    const auto* magic = reinterpret_cast<const uint8_t*>(OMBRA_DESCRIPTOR_MAGIC);
    std::vector<size_t> found;
    for (auto it = stub.begin();;) {
        it = std::search(it, stub.end(), magic, magic + OMBRA_DESCRIPTOR_MAGIC_SIZE);
        if (it == stub.end()) {
            break;
        }
        found.push_back(static_cast<size_t>(it - stub.begin()));
        ++it;
    }
    if (found.size() != 1) {
        throw Failure(path.string() + (found.empty() ? " is not a loader (no descriptor)"
                                                     : " has more than one descriptor"));
    }
    // The whole descriptor struct is copied out from where the magic starts, so all of it must lie
    // inside the file.
    if (stub.size() - found[0] < sizeof(OmbraDescriptor)) {
        throw Failure(path.string() + " ends inside its descriptor");
    }
    return found[0];
}

// The temporary file sits beside out, so the rename stays within one file system and the finished
// file replaces out in one step. It holds the patched loader, zero padding up to the payload
// offset, then the frames back to back.
void WriteAtomically(const fs::path& out, const std::vector<uint8_t>& head, uint64_t padding,
                     const std::vector<std::vector<uint8_t>>& frames) {
    std::string temp = out.string() + ".tmp-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        throw Failure("cannot create " + Describe(temp, errno));
    }
    // Short writes continue from where they stopped and EINTR is retried; a return of 0 counts as
    // failure so the loop cannot spin forever.
    auto writeAll = [fd](const uint8_t* data, size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    };
    const std::vector<uint8_t> zeros(padding, 0);
    bool ok = writeAll(head.data(), head.size()) && writeAll(zeros.data(), zeros.size());
    for (const auto& frame : frames) {
        ok = ok && writeAll(frame.data(), frame.size());
    }
    // Keeps the errno of a failed write before fchmod and close can change it.
    const int err = errno;
    // mkstemp creates the file with mode 0600; the output must be executable.
    ok = ok && ::fchmod(fd, 0755) == 0;
    // close is evaluated before ok so the descriptor is closed even after a failed write.
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), out.c_str()) != 0) {
        const int why = ok ? errno : err;
        ::unlink(temp.c_str());
        throw Failure("cannot write " + Describe(out, why));
    }
}

// The order matters: the loader is checked to be of this format and still empty (payload_size 0),
// the streams are built and compressed, the descriptor is filled in and written back into the
// loader's bytes, and only then is anything written.
void Pack(const Options& options) {
    if (!ombra_name_is_valid(options.entry.data(), options.entry.size())) {
        throw Failure("the entry name " + options.entry + " cannot be packed");
    }
    std::vector<uint8_t> stub = ReadBytes(options.stub);
    const size_t at = FindDescriptor(stub, options.stub);
    OmbraDescriptor descriptor{};
    std::memcpy(&descriptor, stub.data() + at, sizeof descriptor);
    if (descriptor.version != OMBRA_FORMAT_VERSION) {
        throw Failure(options.stub.string() + " is a loader of another format");
    }
    if (descriptor.payload_size != 0) {
        throw Failure(options.stub.string() + " already carries a payload");
    }

    std::vector<std::vector<uint8_t>> streams;
    if (!options.streams.empty()) {
        for (const fs::path& path : options.streams) {
            streams.push_back(ReadBytes(path));
        }
    } else {
        streams = FolderStreams(options);
    }
    // --frames is capped by Parse, but the number of --stream files is not, so the total is
    // checked here.
    if (streams.size() > OMBRA_MAX_FRAMES) {
        throw Failure("too many frames");
    }
    const std::vector<std::vector<uint8_t>> frames = CompressAll(streams, options.level);

    std::vector<uint8_t> payload;
    // The sum of the uncompressed stream sizes, stored in the descriptor as stream_size.
    uint64_t streamSize = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        payload.insert(payload.end(), frames[i].begin(), frames[i].end());
        streamSize += streams[i].size();
    }
    // Rounds the loader's size up to a multiple of OMBRA_PAYLOAD_ALIGN: with an alignment of 4096,
    // a 10000-byte loader gives offset 12288 and 2288 bytes of padding.
    const uint64_t offset =
        (stub.size() + OMBRA_PAYLOAD_ALIGN - 1) / OMBRA_PAYLOAD_ALIGN * OMBRA_PAYLOAD_ALIGN;
    descriptor.frame_count = static_cast<uint32_t>(frames.size());
    descriptor.payload_offset = offset;
    descriptor.payload_size = payload.size();
    descriptor.stream_size = streamSize;
    // The id is the hash of the compressed payload; it is copied together with its terminating
    // NUL.
    const std::string id = Sha256Hex(payload);
    std::memcpy(descriptor.content_id, id.c_str(), id.size() + 1);
    // Zeroed first so every byte after the name is zero.
    std::memset(descriptor.entry, 0, sizeof descriptor.entry);
    std::memcpy(descriptor.entry, options.entry.c_str(), options.entry.size());
    // The patched descriptor goes back to where it was found, in the copy of the loader that
    // becomes the head of the output.
    std::memcpy(stub.data() + at, &descriptor, sizeof descriptor);

    WriteAtomically(options.out, stub, offset - stub.size(), frames);
    std::printf("%s: %llu bytes unpacked in %zu frames, %zu bytes packed, id %s\n",
                options.out.c_str(), static_cast<unsigned long long>(streamSize), frames.size(),
                payload.size(), id.c_str());
}

[[noreturn]] void Usage() {
    std::fputs("usage: ombra-pack --stub <loader> --entry <relative name> --out <file>\n"
               "                  [--level <1..22>] [--frames <n>] <folder>\n",
               stderr);
    std::exit(2);
}

// Each option takes the next argument. A repeated option overwrites the earlier value, except
// --stream, which adds to the list. A second folder, or one starting with '-', ends in Usage.
Options Parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
            }
            return argv[++i];
        };
        // The whole text must be a base-10 number within low..high: "19" passes, while "", "19x"
        // and "30" fail and end in Usage.
        auto number = [&](long low, long high) {
            const std::string text = value();
            char* end = nullptr;
            const long n = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || n < low || n > high) {
                Usage();
            }
            return n;
        };
        if (arg == "--stub") {
            options.stub = value();
        } else if (arg == "--entry") {
            options.entry = value();
        } else if (arg == "--out") {
            options.out = value();
        } else if (arg == "--level") {
            options.level = static_cast<int>(number(1, ZSTD_maxCLevel()));
        } else if (arg == "--frames") {
            // One less than OMBRA_MAX_FRAMES, because FolderStreams adds the folder stream to the
            // file frames.
            options.frames = static_cast<unsigned>(number(1, OMBRA_MAX_FRAMES - 1));
        } else if (arg == "--stream") {
            options.streams.push_back(value());
        } else if (!arg.empty() && arg[0] != '-' && options.folder.empty()) {
            options.folder = arg;
        } else {
            Usage();
        }
    }
    if (options.stub.empty() || options.entry.empty() || options.out.empty() ||
        options.folder.empty() == options.streams.empty()) {
        Usage();
    }
    return options;
}

} // namespace

// Parse runs outside the try because it ends the process itself, with status 2, on bad arguments.
int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    try {
        Pack(options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ombra-pack: %s\n", e.what());
        return 1;
    }
    return 0;
}
