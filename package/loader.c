/* The loader at the front of the download file: unpacks the program that
 * follows it into a private cache folder once, and on every start checks that
 * unpack cheaply and replaces itself with the program.
 *
 *   <cache>/ombra-setup/            0700, ours, never a link
 *   <cache>/ombra-setup/<id>/       one complete unpack, <id> names the payload
 *   <cache>/ombra-setup/<id>/.complete   written last: every entry, size, mode
 *   <cache>/ombra-setup/.unpack-*   an unpack in progress (renamed to <id>)
 *
 * The payload is treated as untrusted: every name, size, mode and record is
 * checked here, whatever the packer did. Any failure prints one line starting
 * with "InstallOmbra: " and exits with 67, the low byte of the program's own
 * "setup failed" code, after removing what it had written. */
#define _GNU_SOURCE
#include "PackageFormat.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <pwd.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zstd.h>

#define SETUP_FAILED 67
/* Upper bound on unpacking threads, the main thread included, and the size of the thread array in
   unpack_payload. */
#define MAX_THREADS 4
/* A complete marker larger than this is not one of ours. */
#define MAX_MARKER_SIZE (16u << 20)
/* Leftovers of an interrupted unpack are removed after this long. */
#define STALE_SECONDS (24 * 60 * 60)

/* Filled in by the packer in the file; volatile so that the compiler reads
 * what the file holds rather than these placeholders. */
__attribute__((section(OMBRA_DESCRIPTOR_SECTION),
               used)) static volatile const struct OmbraDescriptor kDescriptor = {
    .magic = OMBRA_DESCRIPTOR_MAGIC,
    .version = OMBRA_FORMAT_VERSION,
};

/* ---- failure ---------------------------------------------------------- */

/* The unpack folder to remove when the start fails half-way. */
static int g_cleanup_parent = -1;
/* Holds the ".unpack-XXXXXX" name of the partial unpack under g_cleanup_parent. It is emptied once
   that folder has been renamed to its <id> or removed, so a later fail leaves the placed unpack
   alone. */
static char g_cleanup_name[32];

/* Declared ahead because fail removes the partial unpack through it. */
static void remove_tree(int parent, const char* name);

static void fail(const char* format, ...) __attribute__((noreturn, format(printf, 1, 2)));
/* Formats the message first, truncated to 2047 bytes, then removes the partial unpack, prints, and
   exits without returning. Callers therefore need no error path after calling it. */
static void fail(const char* format, ...) {
    char message[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    if (g_cleanup_parent >= 0 && g_cleanup_name[0] != '\0') {
        remove_tree(g_cleanup_parent, g_cleanup_name);
    }
    fprintf(stderr, "InstallOmbra: %s\n", message);
    exit(SETUP_FAILED);
}

static void* xmalloc(size_t size) {
    /* malloc(0) may return NULL without failing; asking for at least one byte means NULL always
       signals a real shortage. */
    void* p = malloc(size ? size : 1);
    if (p == NULL) {
        fail("out of memory (%zu bytes)", size);
    }
    return p;
}

/* Returns a new heap string that the caller frees. Calls with two empty strings serve as a string
   copy. */
static char* join3(const char* a, const char* b, const char* c) {
    const size_t la = strlen(a), lb = strlen(b), lc = strlen(c);
    char* s = xmalloc(la + lb + lc + 1);
    memcpy(s, a, la);
    memcpy(s + la, b, lb);
    memcpy(s + la + lb, c, lc + 1);
    return s;
}

/* A name from the payload, fit to print. */
static void printable(char* out, size_t out_size, const char* name, size_t length) {
    /* Keeps four bytes in reserve for "..." and the terminator. For example, with out_size 128 and
       a 200-byte name, 124 bytes are copied, "..." brings n to 127, and out[127] ends the string.
       A name of exactly 124 bytes gets no dots. */
    size_t n = 0;
    for (size_t i = 0; i < length && n + 4 < out_size; ++i) {
        const unsigned char c = (unsigned char)name[i];
        out[n++] = (c < 0x20 || c == 0x7f) ? '?' : (char)c;
    }
    if (n + 4 >= out_size && length > n) {
        memcpy(out + n, "...", 3);
        n += 3;
    }
    out[n] = '\0';
}

/* ---- folders ---------------------------------------------------------- */

/* Removes a file or a whole folder below parent; best effort, never follows
 * a link. */
static void remove_tree(int parent, const char* name) {
    /* Without AT_REMOVEDIR, unlinkat fails on a folder with EISDIR or EPERM. Any other error means
       there is nothing to descend into, so the call stops there. A link is removed by this first
       call and never followed. */
    if (unlinkat(parent, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) {
        return;
    }
    /* O_NOFOLLOW makes the open fail if the name was replaced by a link after the unlink attempt. */
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    DIR* dir = fdopendir(fd);
    if (dir == NULL) {
        close(fd);
        return;
    }
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
            /* Each entry is handled relative to this folder's descriptor, so deeper levels never
               go through a path that could be swapped. */
            remove_tree(dirfd(dir), entry->d_name);
        }
    }
    closedir(dir);
    /* Runs after the folder has been emptied. If anything could not be removed, this fails
       silently. */
    unlinkat(parent, name, AT_REMOVEDIR);
}

/* Creates a folder and its missing parents, each 0700. */
static void make_folders(const char* path) {
    char* copy = join3(path, "", "");
    /* Starts one byte in so the leading '/' of an absolute path is not treated as an empty
       component. Each prefix that ends at '/' or at the end is created in turn: "/a/b" makes "/a",
       then "/a/b". */
    for (char* p = copy + 1;; ++p) {
        if (*p == '/' || *p == '\0') {
            const char saved = *p;
            *p = '\0';
            /* main has set the umask to 0, so a new folder gets exactly 0700. An existing
               component keeps its mode. If it is a file, the next mkdir fails with ENOTDIR and the
               whole call fails. */
            if (mkdir(copy, 0700) != 0 && errno != EEXIST) {
                fail("cannot create the folder %s: %s", copy, strerror(errno));
            }
            *p = saved;
            if (saved == '\0') {
                break;
            }
        }
    }
    free(copy);
}

/* Whether root may unpack into and run from a folder that the environment
 * named: the folder and every folder above it that exists belong to root and
 * nobody else may write to them (a folder of root's with the sticky bit, like
 * /tmp, excepted). Otherwise another user could swap what root runs. */
static int root_may_use(const char* path) {
    char* prefix = join3(path, "", "");
    const size_t length = strlen(prefix);
    int trusted = 1;
    /* Checks every prefix ending at a '/' and the full path. For "/home/u/.cache" that is "/home",
       "/home/u" and "/home/u/.cache". "/" itself is checked after the loop, and the loop stops at
       the first untrusted component. */
    for (size_t i = 1; i <= length && trusted; ++i) {
        if (i < length && prefix[i] != '/') {
            continue;
        }
        const char saved = prefix[i];
        prefix[i] = '\0';
        struct stat st;
        /* Any error other than ENOENT on a component makes the path untrusted. */
        if (lstat(prefix, &st) != 0) {
            /* What is missing, root makes itself. */
            trusted = errno == ENOENT;
            prefix[i] = saved;
            break;
        }
        /* A link is accepted only when root owns it. stat then overwrites st with the target, so
           the next test checks the target's owner and write bits rather than the link's. */
        if (S_ISLNK(st.st_mode) && (st.st_uid != 0 || stat(prefix, &st) != 0)) {
            trusted = 0;
        } else if (st.st_uid != 0 || ((st.st_mode & 022) != 0 && (st.st_mode & S_ISVTX) == 0)) {
            trusted = 0;
        }
        prefix[i] = saved;
    }
    struct stat top;
    if (stat("/", &top) != 0 || top.st_uid != 0 || (top.st_mode & 022) != 0) {
        trusted = 0;
    }
    free(prefix);
    return trusted;
}

/* The folder the private cache lives in. The environment is not trusted
 * when the loader runs set-user-ID, and root takes a folder it names only
 * when no other user can change it (root started with a user's HOME, as
 * sudo -E does, unpacks into its own home instead). */
static char* cache_base(void) {
    /* Equal real and effective IDs mean the loader is not running set-user-ID, so XDG_CACHE_HOME
       and HOME may be used. A relative value is ignored. */
    if (getuid() == geteuid()) {
        char* named = NULL;
        const char* xdg = getenv("XDG_CACHE_HOME");
        const char* home = getenv("HOME");
        if (xdg != NULL && xdg[0] == '/') {
            named = join3(xdg, "", "");
        } else if (home != NULL && home[0] == '/') {
            named = join3(home, "/.cache", "");
        }
        /* A user other than root takes the named folder as it is. Root takes it only after
           root_may_use passes; otherwise it falls back to the account's home below. */
        if (named != NULL && (geteuid() != 0 || root_may_use(named))) {
            return named;
        }
        free(named);
    }
    /* Uses the passwd entry of the effective user, so a set-user-ID start unpacks into that user's
       cache. The result is heap memory owned by the caller. */
    const struct passwd* account = getpwuid(geteuid());
    if (account == NULL || account->pw_dir == NULL || account->pw_dir[0] != '/') {
        fail("cannot find the home folder of user %u", (unsigned)geteuid());
    }
    return join3(account->pw_dir, "/.cache", "");
}

/* Opens <base>/ombra-setup, making it when missing: a real folder of this
 * user's that nobody else can enter. */
static int open_setup_folder(const char* setup) {
    /* With the umask at 0, a fresh folder is 0700. An existing one is checked below rather than
       trusted. */
    if (mkdir(setup, 0700) != 0 && errno != EEXIST) {
        fail("cannot create the folder %s: %s", setup, strerror(errno));
    }
    struct stat seen;
    if (lstat(setup, &seen) != 0) {
        fail("cannot examine the folder %s: %s", setup, strerror(errno));
    }
    if (S_ISLNK(seen.st_mode)) {
        fail("%s is a symbolic link, not a folder; remove it", setup);
    }
    if (!S_ISDIR(seen.st_mode)) {
        fail("%s is not a folder; remove it", setup);
    }
    if (seen.st_uid != geteuid()) {
        fail("the folder %s belongs to user %u, not to this user (%u)", setup,
             (unsigned)seen.st_uid, (unsigned)geteuid());
    }
    /* The folder is reopened without following links, and its device and inode are compared with
       the lstat result. This makes the descriptor refer to the folder that was examined, even if
       the name was swapped in between. Every later *at call works relative to this descriptor. */
    const int fd = open(setup, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat opened;
    if (fd < 0 || fstat(fd, &opened) != 0) {
        fail("cannot open the folder %s: %s", setup, strerror(errno));
    }
    if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
        fail("the folder %s changed while it was opened", setup);
    }
    /* Removes any group or other permission bits from an existing folder. */
    if ((opened.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
        fail("cannot make the folder %s private: %s", setup, strerror(errno));
    }
    return fd;
}

/* ---- the complete marker ---------------------------------------------- */

static int parse_number(const char** p, const char* end, unsigned base, uint64_t* value) {
    /* Reads digits below base (0–7 for octal, 0–9 for decimal) that must be followed by one space,
       which is consumed. For example, "0755 " in base 8 gives 493. The overflow test rejects
       before multiplying and is slightly stricter than needed. With no digits, or no space, it
       returns 0 and leaves *p unchanged. */
    const char* s = *p;
    uint64_t v = 0;
    while (s < end && *s >= '0' && *s < (char)('0' + base)) {
        if (v > (UINT64_MAX - 9) / base) {
            return 0;
        }
        v = v * base + (uint64_t)(*s - '0');
        ++s;
    }
    if (s == *p || s == end || *s != ' ') {
        return 0;
    }
    *value = v;
    *p = s + 1;
    return 1;
}

/* Whether <id>/ in the setup folder is a complete unpack that still has every
 * entry its marker lists, with the listed size and mode. Stat only. */
static int unpack_is_complete(int setup_fd, const char* id, const char* entry) {
    /* O_NOFOLLOW makes an <id> that is a link count as missing. */
    const int dir = openat(setup_fd, id, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        return 0;
    }
    int complete = 0;
    char* text = NULL;
    struct stat st;
    const int marker = openat(dir, OMBRA_COMPLETE_MARKER, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    /* The unpack folder must belong to this user, and the marker must be a regular file of at most
       MAX_MARKER_SIZE. The size limit bounds the allocation below. */
    if (fstat(dir, &st) != 0 || st.st_uid != geteuid() || marker < 0 || fstat(marker, &st) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size > MAX_MARKER_SIZE) {
        goto done;
    }
    const size_t size = (size_t)st.st_size;
    text = xmalloc(size);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = read(marker, text + got, size - got);
        /* A read error or an early end of file counts as incomplete. */
        if (n <= 0) {
            goto done;
        }
        got += (size_t)n;
    }
    const size_t header = sizeof(OMBRA_COMPLETE_HEADER) - 1;
    if (size < header || memcmp(text, OMBRA_COMPLETE_HEADER, header) != 0) {
        goto done;
    }
    int entry_seen = 0;
    const char* p = text + header;
    const char* const end = text + size;
    /* Holds up to OMBRA_MAX_NAME bytes plus the terminator. The copy below depends on
       ombra_name_is_valid having rejected longer names. */
    char name[OMBRA_MAX_NAME + 1];
    while (p < end) {
        const char type = *p;
        uint64_t mode = 0, length = 0;
        /* Each line reads "<d|f> <octal mode> <decimal size> <name>\n", for example "f 0755 12345
           bin/tool\n". This is the format unpack_frame writes. */
        if ((type != 'd' && type != 'f') || end - p < 2 || p[1] != ' ') {
            goto done;
        }
        p += 2;
        if (!parse_number(&p, end, 8, &mode) || !parse_number(&p, end, 10, &length)) {
            goto done;
        }
        const char* newline = memchr(p, '\n', (size_t)(end - p));
        if (newline == NULL || !ombra_name_is_valid(p, (size_t)(newline - p))) {
            goto done;
        }
        memcpy(name, p, (size_t)(newline - p));
        name[newline - p] = '\0';
        p = newline + 1;
        /* The lstat-style call fails on a listed entry that is now a link. The comparison covers
           set-ID and sticky bits as well as permissions. */
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            (st.st_mode & 07777) != (mode_t)mode) {
            goto done;
        }
        /* Folders are checked only for type. Files must also have the recorded size, but their
           contents are never read. */
        if (type == 'd' ? !S_ISDIR(st.st_mode)
                        : (!S_ISREG(st.st_mode) || (uint64_t)st.st_size != length)) {
            goto done;
        }
        /* The unpack counts only if the program named by the descriptor is listed as a 0755 file.
           A marker with no lines therefore never passes. */
        if (type == 'f' && mode == 0755 && strcmp(name, entry) == 0) {
            entry_seen = 1;
        }
    }
    complete = entry_seen;
done:
    free(text);
    if (marker >= 0) {
        close(marker);
    }
    close(dir);
    return complete;
}

/* ---- unpacking -------------------------------------------------------- */

struct Text {
    /* Growable byte buffer without a terminator. A zeroed struct is an empty buffer. */
    char* data;
    size_t size, capacity;
};

static int text_append(struct Text* text, const char* bytes, size_t size) {
    /* Capacity starts at 4096 and doubles until the bytes fit. For example, capacity 4096 with
       size 4000 and 200 more bytes grows to 8192. If realloc fails, the old data stays and 0 is
       returned. */
    if (text->size + size > text->capacity) {
        size_t capacity = text->capacity ? text->capacity * 2 : 4096;
        while (capacity < text->size + size) {
            capacity *= 2;
        }
        char* grown = realloc(text->data, capacity);
        if (grown == NULL) {
            return 0;
        }
        text->data = grown;
        text->capacity = capacity;
    }
    memcpy(text->data + text->size, bytes, size);
    text->size += size;
    return 1;
}

/* source points into the mapped loader file. content_size comes from the zstd frame header. Only
   the one thread that unpacks a frame writes its listing, so the listing needs no lock. */
struct Frame {
    const uint8_t* source;
    size_t source_size;
    uint64_t content_size;
    struct Text listing; /* its lines of the complete marker */
};

/* Shared by all unpacking threads. next_frame hands out frame indices, and failed with failure
   records the first error. temp_fd is the partial unpack folder that every entry is created in. */
struct Unpack {
    const char* run_path; /* for messages */
    const char* temp_path;
    int temp_fd;
    struct Frame* frames;
    uint32_t frame_count;
    atomic_uint next_frame;
    atomic_int failed;
    pthread_mutex_t lock;
    char failure[2048];
};

static void report(struct Unpack* unpack, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
static void report(struct Unpack* unpack, const char* format, ...) {
    /* Only the first message is kept; the lock stops two threads from writing failure at once.
       Setting failed makes other threads stop at their next check. */
    pthread_mutex_lock(&unpack->lock);
    if (!atomic_load(&unpack->failed)) {
        va_list args;
        va_start(args, format);
        vsnprintf(unpack->failure, sizeof unpack->failure, format, args);
        va_end(args);
        atomic_store(&unpack->failed, 1);
    }
    pthread_mutex_unlock(&unpack->lock);
}

static void report_damaged(struct Unpack* unpack, uint32_t frame, const char* why) {
    report(unpack, "the setup data in %s is damaged (part %u: %s)", unpack->run_path,
           (unsigned)frame, why);
}

static void report_io(struct Unpack* unpack, const char* what, const char* name, int err) {
    char text[256];
    /* With _GNU_SOURCE this is the GNU strerror_r, which returns the text to use, possibly not
       text. Unlike strerror, it is usable from several threads. err is passed in because errno may
       have changed by now. */
    const char* reason = strerror_r(err, text, sizeof text);
    report(unpack, "cannot %s %s/%s: %s", what, unpack->temp_path, name, reason);
}

static int write_all(int fd, const uint8_t* data, uint64_t size) {
    while (size > 0) {
        /* Writes at most 1 GiB per call. EINTR is retried, and a zero-byte write is turned into
           ENOSPC so the caller's errno explains the failure. */
        const size_t chunk = size > (1u << 30) ? (1u << 30) : (size_t)size;
        const ssize_t n = write(fd, data, chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = ENOSPC;
            }
            return 0;
        }
        data += n;
        size -= (uint64_t)n;
    }
    return 1;
}

/* Room for one frame's content. Large pages where the system gives them
 * cut the page faults of the first touch, a good part of an unpack. */
static uint8_t* buffer_alloc(size_t size) {
    /* Anonymous memory, zero-filled and private to this process. A zero size maps one byte, and
       buffer_free repeats that rule. The madvise result is ignored because it is only a hint. */
    void* p =
        mmap(NULL, size ? size : 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return NULL;
    }
    madvise(p, size, MADV_HUGEPAGE);
    return p;
}

static void buffer_free(uint8_t* p, size_t size) {
    if (p != NULL) {
        munmap(p, size ? size : 1);
    }
}

/* Unpacks one frame's records below the unpack folder. */
static void unpack_frame(struct Unpack* unpack, ZSTD_DCtx* context, uint32_t index) {
    struct Frame* frame = &unpack->frames[index];
    uint8_t* content = buffer_alloc((size_t)frame->content_size);
    if (content == NULL) {
        report(unpack, "out of memory (%llu bytes)", (unsigned long long)frame->content_size);
        return;
    }
    /* Decompresses into exactly the size the frame header declared. */
    const size_t size = ZSTD_decompressDCtx(context, content, (size_t)frame->content_size,
                                            frame->source, frame->source_size);
    if (ZSTD_isError(size)) {
        report_damaged(unpack, index, ZSTD_getErrorName(size));
        goto done;
    }
    struct OmbraStreamHeader header;
    /* The frame must really produce its declared size and hold at least a stream header. */
    if (size != frame->content_size || size < sizeof header) {
        report_damaged(unpack, index, "short part");
        goto done;
    }
    memcpy(&header, content, sizeof header);
    /* The header repeats the frame's index and the total count, so frames that are reordered or
       belong to another payload are rejected. */
    if (memcmp(header.magic, OMBRA_STREAM_MAGIC, OMBRA_STREAM_MAGIC_SIZE) != 0 ||
        header.frame_index != index || header.frame_count != unpack->frame_count) {
        report_damaged(unpack, index, "unexpected part header");
        goto done;
    }
    size_t at = sizeof header;
    for (;;) {
        /* Stops this frame early once any thread has failed. */
        if (atomic_load(&unpack->failed)) {
            goto done;
        }
        struct OmbraRecord record;
        /* at never exceeds size, because it only advances after a bounds check. That keeps each
           size - at subtraction from wrapping. */
        if (size - at < sizeof record) {
            report_damaged(unpack, index, "truncated record");
            goto done;
        }
        memcpy(&record, content + at, sizeof record);
        at += sizeof record;
        if (record.type == OMBRA_RECORD_END) {
            /* The end record must carry all-zero fields and be the last bytes of the frame. */
            if (at != size || record.flags != 0 || record.name_length != 0 || record.mode != 0 ||
                record.size != 0) {
                report_damaged(unpack, index, "data after the end");
            }
            goto done;
        }
        if (size - at < record.name_length) {
            report_damaged(unpack, index, "truncated name");
            goto done;
        }
        char name[OMBRA_MAX_NAME + 1];
        if (!ombra_name_is_valid((const char*)content + at, record.name_length)) {
            char shown[128];
            printable(shown, sizeof shown, (const char*)content + at, record.name_length);
            report(unpack, "the setup data in %s holds an unsafe name: \"%s\"", unpack->run_path,
                   shown);
            goto done;
        }
        memcpy(name, content + at, record.name_length);
        name[record.name_length] = '\0';
        at += record.name_length;

        if (record.type == OMBRA_RECORD_DIRECTORY) {
            /* Folders may appear only in frame 0 and only as 0755. That is why unpack_payload
               unpacks frame 0 alone before the file frames: files are created inside these
               folders. */
            if (index != 0 || record.mode != 0755 || record.size != 0 || record.flags != 0) {
                report_damaged(unpack, index, "unexpected folder record");
                goto done;
            }
            /* A duplicate folder name fails here with EEXIST. */
            if (mkdirat(unpack->temp_fd, name, 0755) != 0) {
                report_io(unpack, "create the folder", name, errno);
                goto done;
            }
        } else if (record.type == OMBRA_RECORD_FILE) {
            /* Files may appear only in frames after 0, as 0755 or 0644, with no flag other than
               OMBRA_FLAG_X86. */
            if (index == 0 || (record.mode != 0755 && record.mode != 0644) ||
                (record.flags & ~OMBRA_FLAG_X86) != 0) {
                report_damaged(unpack, index, "unexpected file record");
                goto done;
            }
            if (record.size > size - at) {
                report_damaged(unpack, index, "truncated file");
                goto done;
            }
            uint8_t* data = content + at;
            at += (size_t)record.size;
            size_t code_begin, code_end;
            /* When the flag is set and a code range is found, ombra_x86_filter rewrites that range
               in place in the private buffer before the file is written. */
            if ((record.flags & OMBRA_FLAG_X86) &&
                ombra_x86_code_range(data, (size_t)record.size, &code_begin, &code_end)) {
                ombra_x86_filter(data + code_begin, code_end - code_begin, 0);
            }
            /* O_EXCL makes a duplicate name, or a name already taken by a folder, fail instead of
               overwriting. With the umask at 0, the file gets exactly record.mode. */
            const int fd =
                openat(unpack->temp_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       (mode_t)record.mode);
            if (fd < 0) {
                report_io(unpack, "create the file", name, errno);
                goto done;
            }
            if (!write_all(fd, data, record.size)) {
                /* errno is saved before close, which could change it. */
                const int err = errno;
                close(fd);
                report_io(unpack, "write", name, err);
                goto done;
            }
            /* A delayed write error can surface only at close, so its result is checked too. */
            if (close(fd) != 0) {
                report_io(unpack, "write", name, errno);
                goto done;
            }
        } else {
            report_damaged(unpack, index, "unknown record");
            goto done;
        }
        char line[64];
        /* Appends the marker line for this entry, for example "d 0755 0 lib" or "f 0644 1234
           lib/data". The name is appended from its bytes with its exact length. */
        const int n = snprintf(line, sizeof line, "%c %04o %llu ",
                               record.type == OMBRA_RECORD_DIRECTORY ? 'd' : 'f',
                               (unsigned)record.mode, (unsigned long long)record.size);
        if (!text_append(&frame->listing, line, (size_t)n) ||
            !text_append(&frame->listing, name, record.name_length) ||
            !text_append(&frame->listing, "\n", 1)) {
            report(unpack, "out of memory");
            goto done;
        }
    }
done:
    /* Runs on every path out of the loop, including failures. */
    buffer_free(content, (size_t)frame->content_size);
}

static void* unpack_worker(void* argument) {
    struct Unpack* unpack = argument;
    /* zstd contexts are not shared between threads, so each worker has its own. */
    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (context == NULL) {
        report(unpack, "out of memory");
        return NULL;
    }
    for (;;) {
        /* fetch_add gives each index to exactly one thread. Indices past the last frame, or any
           failure, end the loop. */
        const unsigned index = atomic_fetch_add(&unpack->next_frame, 1);
        if (index >= unpack->frame_count || atomic_load(&unpack->failed)) {
            break;
        }
        unpack_frame(unpack, context, index);
    }
    ZSTD_freeDCtx(context);
    return NULL;
}

/* Splits the payload into its frames and checks their sizes against the
 * descriptor before anything is unpacked. */
static struct Frame* find_frames(const struct OmbraDescriptor* d, const uint8_t* payload,
                                 const char* run_path) {
    /* frame_count is capped at OMBRA_MAX_FRAMES by main. Zeroing leaves every listing empty. */
    struct Frame* frames = xmalloc(sizeof(struct Frame) * d->frame_count);
    memset(frames, 0, sizeof(struct Frame) * d->frame_count);
    size_t at = 0;
    uint64_t total = 0;
    for (uint32_t i = 0; i < d->frame_count; ++i) {
        /* Only the bytes still left in the payload are searched for the next frame. */
        const size_t length = ZSTD_findFrameCompressedSize(payload + at, d->payload_size - at);
        if (ZSTD_isError(length)) {
            fail("the setup data in %s is damaged (part %u: %s)", run_path, (unsigned)i,
                 ZSTD_getErrorName(length));
        }
        const unsigned long long content = ZSTD_getFrameContentSize(payload + at, length);
        /* Every frame must state its content size. total never exceeds stream_size, so the
           subtraction cannot wrap and the sum cannot pass stream_size. */
        if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR ||
            content > d->stream_size - total) {
            fail("the setup data in %s is damaged (part %u: size)", run_path, (unsigned)i);
        }
        frames[i].source = payload + at;
        frames[i].source_size = length;
        frames[i].content_size = content;
        at += length;
        total += content;
    }
    /* The frames must cover the payload exactly. For example, three frames of 400, 350 and 200
       bytes in a 1000-byte payload leave 50 bytes and fail. */
    if (at != d->payload_size || total != d->stream_size) {
        fail("the setup data in %s is damaged (sizes do not match)", run_path);
    }
    return frames;
}

static void write_marker(struct Unpack* unpack) {
    /* Written last, inside the unpack folder, so a marker exists only for an unpack whose entries
       are all in place. */
    const int fd = openat(unpack->temp_fd, OMBRA_COMPLETE_MARKER,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    int ok = fd >= 0 && write_all(fd, (const uint8_t*)OMBRA_COMPLETE_HEADER,
                                  sizeof(OMBRA_COMPLETE_HEADER) - 1);
    /* Listings are written in frame order, so frame 0's folders come first whatever order the
       threads finished in. */
    for (uint32_t i = 0; ok && i < unpack->frame_count; ++i) {
        ok = write_all(fd, (const uint8_t*)unpack->frames[i].listing.data,
                       unpack->frames[i].listing.size);
    }
    /* errno is captured after the writes, before close can change it. If a write failed, that
       error is the one reported, and a close error is reported only after successful writes. */
    const int err = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        fail("cannot write %s/%s: %s", unpack->temp_path, OMBRA_COMPLETE_MARKER, strerror(errno));
    }
    if (!ok) {
        fail("cannot write %s/%s: %s", unpack->temp_path, OMBRA_COMPLETE_MARKER, strerror(err));
    }
}

/* Unpacks the payload into a fresh folder beside the others, complete and
 * with its marker; its name in the setup folder is left in g_cleanup_name. */
static void unpack_payload(const struct OmbraDescriptor* d, int setup_fd, const char* setup,
                           const char* run_path) {
    /* Reads its own file through /proc/self/exe, which refers to the running file even if its path
       has been replaced since. */
    const int exe = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (exe < 0 || fstat(exe, &st) != 0) {
        fail("cannot open %s: %s", run_path, strerror(errno));
    }
    /* The payload must lie inside the file. Comparing against st_size minus the offset avoids
       overflowing the sum. */
    if (d->payload_offset > (uint64_t)st.st_size ||
        d->payload_size > (uint64_t)st.st_size - d->payload_offset) {
        fail("the setup data in %s is damaged (the file is shorter than its payload)", run_path);
    }
    const uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
    /* mmap needs a page-aligned offset, so the mapping starts at the page below the payload. With
       4096-byte pages and offset 10000, start is 8192, 1808 bytes are added to mapped, and payload
       is map + 1808. */
    const uint64_t start = d->payload_offset / page * page;
    const size_t mapped = (size_t)(d->payload_size + (d->payload_offset - start));
    uint8_t* map = mmap(NULL, mapped, PROT_READ, MAP_PRIVATE, exe, (off_t)start);
    if (map == MAP_FAILED) {
        fail("cannot read %s: %s", run_path, strerror(errno));
    }
    /* The mapping stays valid after the descriptor is closed. */
    close(exe);
    madvise(map, mapped, MADV_WILLNEED);
    const uint8_t* payload = map + (d->payload_offset - start);

    struct Unpack unpack;
    memset(&unpack, 0, sizeof unpack);
    unpack.run_path = run_path;
    unpack.frame_count = d->frame_count;
    unpack.frames = find_frames(d, payload, run_path);
    pthread_mutex_init(&unpack.lock, NULL);

    char* pattern = join3(setup, "/.unpack-XXXXXX", "");
    if (mkdtemp(pattern) == NULL) {
        fail("cannot create a folder in %s: %s", setup, strerror(errno));
    }
    /* From here on, fail removes this partial unpack. */
    snprintf(g_cleanup_name, sizeof g_cleanup_name, "%s", strrchr(pattern, '/') + 1);
    g_cleanup_parent = setup_fd;
    unpack.temp_path = pattern;
    unpack.temp_fd =
        openat(setup_fd, g_cleanup_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (unpack.temp_fd < 0) {
        fail("cannot open the folder %s: %s", pattern, strerror(errno));
    }

    /* The folders first, then the files' frames side by side. */
    ZSTD_DCtx* context = ZSTD_createDCtx();
    if (context == NULL) {
        fail("out of memory");
    }
    /* Frame 0 holds the folders, so it is unpacked alone on this thread before any file frame can
       need them. */
    unpack_frame(&unpack, context, 0);
    ZSTD_freeDCtx(context);
    if (atomic_load(&unpack.failed)) {
        fail("%s", unpack.failure);
    }
    /* Frame 0 is done, so workers start handing out indices at 1. */
    atomic_store(&unpack.next_frame, 1);
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    cores = cores < 1 ? 1 : cores > MAX_THREADS ? MAX_THREADS : cores;
    /* frame_count is at least 2, so there is at least one file frame and helpers cannot wrap below
       zero. For example, with 8 cores and 3 file frames: cores clamps to 4, workers is 3, and 2
       helper threads run beside the main thread. */
    const unsigned files_frames = d->frame_count - 1;
    const unsigned workers = (unsigned)cores < files_frames ? (unsigned)cores : files_frames;
    const unsigned helpers = workers - 1;
    pthread_t threads[MAX_THREADS];
    unsigned started = 0;
    /* If a thread cannot be created, the unpack goes on with fewer threads. The main thread always
       takes part as well. */
    while (started < helpers &&
           pthread_create(&threads[started], NULL, unpack_worker, &unpack) == 0) {
        ++started;
    }
    unpack_worker(&unpack);
    for (unsigned i = 0; i < started; ++i) {
        pthread_join(threads[i], NULL);
    }
    /* Unmapped only after every thread has been joined, since the frames point into the mapping. */
    munmap(map, mapped);
    if (atomic_load(&unpack.failed)) {
        fail("%s", unpack.failure);
    }

    struct stat program;
    /* The program named by the descriptor must have been unpacked as a regular 0755 file. */
    if (fstatat(unpack.temp_fd, d->entry, &program, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(program.st_mode) || (program.st_mode & 07777) != 0755) {
        fail("the setup data in %s does not hold the program %s", run_path, d->entry);
    }
    write_marker(&unpack);
    close(unpack.temp_fd);
    for (uint32_t i = 0; i < unpack.frame_count; ++i) {
        free(unpack.frames[i].listing.data);
    }
    free(unpack.frames);
    /* g_cleanup_name keeps its own copy of the folder's name, so this path is no longer needed. */
    free(pattern);
    pthread_mutex_destroy(&unpack.lock);
}

/* Moves a damaged <id> out of the way and removes it. */
static void discard(int setup_fd, const char* setup, const char* id) {
    /* The damaged <id> is renamed onto a fresh empty folder, which frees its name at once before
       the slower removal. If <id> is already gone (ENOENT), only the empty folder is removed. */
    char* pattern = join3(setup, "/.remove-XXXXXX", "");
    if (mkdtemp(pattern) == NULL) {
        fail("cannot create a folder in %s: %s", setup, strerror(errno));
    }
    const char* aside = strrchr(pattern, '/') + 1;
    if (renameat(setup_fd, id, setup_fd, aside) != 0 && errno != ENOENT) {
        const int err = errno;
        unlinkat(setup_fd, aside, AT_REMOVEDIR);
        fail("cannot move %s/%s aside: %s", setup, id, strerror(err));
    }
    remove_tree(setup_fd, aside);
    free(pattern);
}

static int is_content_id(const char* name) {
    /* Accepts exactly OMBRA_CONTENT_ID_SIZE lowercase hex digits. Checking stops at the first
       non-hex byte, the terminator included, so a shorter name is never read past its end. */
    for (int i = 0; i < OMBRA_CONTENT_ID_SIZE; ++i) {
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) {
            return 0;
        }
    }
    return name[OMBRA_CONTENT_ID_SIZE] == '\0';
}

/* Removes the unpacks of other payloads and what interrupted starts left;
 * best effort. A program that still runs from a removed folder keeps its
 * open files. */
static void remove_others(int setup_fd, const char* id) {
    /* A new descriptor is opened for the listing because closedir closes the one it is given, and
       setup_fd must stay open. */
    const int fd = openat(setup_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : NULL;
    if (dir == NULL) {
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    const time_t now = time(NULL);
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        const char* name = entry->d_name;
        struct stat st;
        /* Unpacks of other payloads are removed regardless of their age. */
        if (is_content_id(name)) {
            if (strcmp(name, id) != 0) {
                remove_tree(setup_fd, name);
            }
        } else if ((strncmp(name, ".unpack-", 8) == 0 || strncmp(name, ".remove-", 8) == 0) &&
                   fstatat(setup_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                   now - st.st_mtime > STALE_SECONDS) {
            remove_tree(setup_fd, name);
        }
    }
    closedir(dir);
}

/* ---- start ------------------------------------------------------------ */

static struct OmbraDescriptor read_descriptor(void) {
    struct OmbraDescriptor d;
    /* Copies byte by byte through a volatile pointer, so each byte is loaded from the section as
       stored in the file rather than folded from the initializer. */
    const volatile unsigned char* from = (const volatile unsigned char*)&kDescriptor;
    unsigned char* to = (unsigned char*)&d;
    for (size_t i = 0; i < sizeof d; ++i) {
        to[i] = from[i];
    }
    return d;
}

int main(int argc, char** argv) {
    /* With the umask at 0, folders and files get exactly the modes passed, which the marker then
       compares. The caller's umask is restored before the program starts. */
    const mode_t umask_before = umask(0);
    const struct OmbraDescriptor d = read_descriptor();
    /* The unpatched descriptor has a zero payload_size, so a loader with no payload stops here. */
    if (d.version != OMBRA_FORMAT_VERSION || d.payload_size == 0) {
        fail("this file carries no program");
    }
    /* content_id must end at its fixed size and be hex, and entry must end within its array before
       strlen is used. There must be at least two frames: frame 0 for folders and at least one file
       frame. */
    if (d.content_id[OMBRA_CONTENT_ID_SIZE] != '\0' || !is_content_id(d.content_id) ||
        memchr(d.entry, '\0', sizeof d.entry) == NULL ||
        !ombra_name_is_valid(d.entry, strlen(d.entry)) || d.frame_count < 2 ||
        d.frame_count > OMBRA_MAX_FRAMES || d.stream_size > OMBRA_MAX_STREAM_SIZE) {
        fail("the file's description of its program is damaged");
    }

    char run_path[PATH_MAX];
    /* readlink does not add a terminator, so one byte is held back for it. */
    const ssize_t length = readlink("/proc/self/exe", run_path, sizeof run_path - 1);
    if (length <= 0) {
        fail("cannot find this program's own file: %s", strerror(errno));
    }
    run_path[length] = '\0';

    char* base = cache_base();
    make_folders(base);
    char* setup = join3(base, "/", "ombra-setup");
    const int setup_fd = open_setup_folder(setup);
    const char* id = d.content_id;

    /* An intact unpack is started directly, without reading the payload. */
    if (!unpack_is_complete(setup_fd, id, d.entry)) {
        unpack_payload(&d, setup_fd, setup, run_path);
        int placed = 0;
        /* Up to three attempts are made to move the new unpack onto its <id>. */
        for (int attempt = 0; attempt < 3 && !placed; ++attempt) {
            if (renameat(setup_fd, g_cleanup_name, setup_fd, id) == 0) {
                /* Once placed, the folder must survive any later fail. */
                g_cleanup_name[0] = '\0';
                remove_others(setup_fd, id);
                placed = 1;
            } else if (errno != EEXIST && errno != ENOTEMPTY) {
                fail("cannot rename %s/%s to %s: %s", setup, g_cleanup_name, id, strerror(errno));
            } else if (unpack_is_complete(setup_fd, id, d.entry)) {
                /* Another start got there first. */
                remove_tree(setup_fd, g_cleanup_name);
                g_cleanup_name[0] = '\0';
                placed = 1;
            } else {
                discard(setup_fd, setup, id);
            }
        }
        if (!placed) {
            fail("cannot place the program in %s/%s", setup, id);
        }
    }

    char* folder = join3(setup, "/", id);
    char* program = join3(folder, "/", d.entry);
    /* argv[0] becomes the program's path; the arguments pass unchanged. */
    char** args = xmalloc(sizeof(char*) * ((size_t)argc + 2));
    int count = 0;
    args[count++] = program;
    for (int i = 1; i < argc; ++i) {
        args[count++] = argv[i];
    }
    args[count] = NULL;
    /* Passes the loader's own path to the program. */
    if (setenv("OMBRA_SETUP_FILE", run_path, 1) != 0) {
        fail("cannot set OMBRA_SETUP_FILE: %s", strerror(errno));
    }
    umask(umask_before);
    /* Other descriptors were opened with O_CLOEXEC, so only this one needs closing before exec. */
    close(setup_fd);
    execv(program, args);
    /* Reached only if execv fails. g_cleanup_name is empty by now, so the placed unpack is kept. */
    fail("cannot start %s: %s", program, strerror(errno));
}
