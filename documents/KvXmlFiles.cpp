/*
 * Loads documents from byte buffers and local files, turns them into UTF-8 text, writes files by
 * replacing them whole, and reads or saves element objects through their declarations. Reading
 * runs ReadObjectFromFile, then CreateDocFromFile, then Parse, then Load. Saving runs
 * SaveObjectToFile, then Build, then SaveFile, then GetXml, then WriteWholeFile. Each function
 * turns a std::exception into 1009. Report fills the error text only when the caller passed a
 * string for it.
 */
#include "documents/KvXmlDetail.h"

#include <libxml/tree.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace KvXml {

using namespace detail;

long CreateDocFromBuffer(const void* data, std::size_t size, CDocument* outDoc,
                         std::string* errorText, const char* encoding) {
    try {
        // outDoc is checked before data, so when both are null the error text names outDoc.
        if (outDoc == nullptr) {
            return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullOutDoc);
        }
        if (data == nullptr) {
            return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullBuffer);
        }
        std::string detail;
        // A null encoding leaves the choice to the declaration or byte-order mark. On failure,
        // Parse puts its message in detail.
        xmlDocPtr doc = Parse(data, size, encoding, detail);
        if (doc == nullptr) {
            return Report(KVXML_LOAD_BUFFER_FAILED, errorText,
                          std::string(kTextLoadBuffer) + ": " + detail);
        }
        *outDoc = CDocument(doc);
        return KVXML_OK;
    } catch (const std::exception& e) {
        return Report(KVXML_EXCEPTION, errorText,
                      std::string(kTextReadException) + ": " + e.what());
    }
}

long CreateDocFromFile(const char* path, CDocument* outDoc, std::string* errorText) {
    try {
        if (path == nullptr) {
            return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullPath);
        }
        if (outDoc == nullptr) {
            return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullOutDoc);
        }
        struct stat info {};
        // Only a missing path gives code 1, which lets MissingFile::Final stop the retries. Other
        // stat errors, such as a denied permission, fall through to open and end as 1004.
        if (::stat(path, &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            return Report(KVXML_FILE_NOT_FOUND, errorText, kTextNoFile);
        }
        // The file is read here rather than by libxml2, so that a path is
        // always a local file and never a URL.
        std::string detail;
        std::string bytes;
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            detail = std::strerror(errno);
        } else {
            // fstat checks the file that was actually opened, so a directory or device gives 1004
            // instead of being read.
            if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
                detail = "not a regular file";
            } else if (info.st_size > INT_MAX) {
                detail = "the file is larger than the parser takes";
            } else {
                char chunk[65536];
                for (;;) {
                    // A read cut short by a signal is retried, and 0 bytes means end of file.
                    const ssize_t got = ::read(fd, chunk, sizeof chunk);
                    if (got < 0 && errno == EINTR) {
                        continue;
                    }
                    if (got < 0) {
                        detail = std::strerror(errno);
                        break;
                    }
                    if (got == 0) {
                        break;
                    }
                    bytes.append(chunk, static_cast<std::size_t>(got));
                    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
                        detail = "the file is larger than the parser takes";
                        break;
                    }
                }
            }
            ::close(fd);
        }
        xmlDocPtr doc = nullptr;
        // After a read error, Parse is skipped and doc stays null, so the read error becomes the
        // detail in the 1004 text.
        if (detail.empty()) {
            doc = Parse(bytes.data(), bytes.size(), nullptr, detail);
        }
        if (doc == nullptr) {
            return Report(KVXML_LOAD_FILE_FAILED, errorText,
                          std::string(kTextLoadFile) + ": " + path + ": " + detail);
        }
        *outDoc = CDocument(doc);
        return KVXML_OK;
    } catch (const std::exception& e) {
        return Report(KVXML_EXCEPTION, errorText,
                      std::string(kTextReadException) + ": " + e.what());
    }
}

long GetXml(CDocument* doc, bool seal, std::string* outText, std::string* errorText) {
    try {
        if (doc == nullptr || !*doc) {
            return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullDoc);
        }
        // When no digest can be computed the text is taken unsealed.
        if (seal) {
            // Seal changes the caller's document in place by writing or creating the root's SSD
            // child. Its result is ignored.
            Seal(*doc);
        }
        xmlChar* memory = nullptr;
        int size = 0;
        // With format 1 the output is indented. The buffer comes from libxml2 and is released with
        // xmlFree on both the failure path and the success path.
        xmlDocDumpFormatMemoryEnc(doc->Get(), &memory, &size, "UTF-8", 1);
        if (memory == nullptr || size <= 0) {
            xmlFree(memory);
            return Report(KVXML_GET_XML_FAILED, errorText, kTextGetXml);
        }
        // A null outText is allowed: the document is still sealed and serialized, and only the
        // text is dropped.
        if (outText != nullptr) {
            outText->assign(reinterpret_cast<const char*>(memory), static_cast<std::size_t>(size));
        }
        xmlFree(memory);
        return KVXML_OK;
    } catch (const std::exception& e) {
        return Report(KVXML_EXCEPTION, errorText,
                      std::string(kTextWriteException) + ": " + e.what());
    }
}

long SaveFile(CDocument* doc, bool seal, const char* path, std::string* errorText) {
    try {
        if (doc == nullptr || !*doc) {
            return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullDoc);
        }
        if (path == nullptr) {
            return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullPath);
        }
        std::string text;
        // Any GetXml failure (1000, 1003 or 1009) becomes 1002, and its error text is replaced by
        // kTextSave.
        if (GetXml(doc, seal, &text, errorText) != KVXML_OK) {
            return Report(KVXML_SAVE_FAILED, errorText, kTextSave);
        }
        return WriteWholeFile(path, text, errorText);
    } catch (const std::exception& e) {
        return Report(KVXML_EXCEPTION, errorText,
                      std::string(kTextWriteException) + ": " + e.what());
    }
}

long WriteWholeFile(const char* path, std::string_view text, std::string* errorText) {
    try {
        if (path == nullptr) {
            return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullPath);
        }
        // Written to a new file next to the target and renamed over it: the
        // file on disk is always a whole document, old or new.
        const std::filesystem::path target(path);
        // mkstemp replaces the six X's to make a new file name and creates that file. The
        // temporary file sits in the target's directory, so the rename stays on one filesystem and
        // swaps the file in one step.
        std::string temporary = target.string() + ".XXXXXX";
        const int fd = ::mkstemp(temporary.data());
        if (fd < 0) {
            return Report(KVXML_SAVE_FAILED, errorText,
                          std::string(kTextSave) + ": " + path + ": " + std::strerror(errno));
        }
        struct stat info {};
        // The existing target's permission bits are copied to the new file. When there is no
        // target, the new file keeps the mode mkstemp gave it.
        if (::stat(path, &info) == 0) {
            ::fchmod(fd, info.st_mode & 07777);
        }
        std::size_t written = 0;
        int error = 0;
        while (written < text.size()) {
            const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            // A write that returns 0 is treated as EIO, so the loop cannot spin forever.
            if (put <= 0) {
                error = put < 0 ? errno : EIO;
                break;
            }
            written += static_cast<std::size_t>(put);
        }
        // A close error is recorded only when no write error came first, so the first failure is
        // the one reported.
        if (::close(fd) != 0 && error == 0) {
            error = errno;
        }
        if (error == 0 && ::rename(temporary.c_str(), path) != 0) {
            error = errno;
        }
        // After a failed write, close or rename, the temporary file is unlinked. After a
        // successful rename, the temporary name no longer exists.
        if (error != 0) {
            ::unlink(temporary.c_str());
            return Report(KVXML_SAVE_FAILED, errorText,
                          std::string(kTextSave) + ": " + path + ": " + std::strerror(error));
        }
        return KVXML_OK;
    } catch (const std::exception& e) {
        return Report(KVXML_EXCEPTION, errorText,
                      std::string(kTextWriteException) + ": " + e.what());
    }
}

long ReadObjectFromFile(CElement& root, const ElementDecl& declaration, const char* path,
                        std::string* errorText, void (*reset)(CElement&), MissingFile missing) {
    if (path == nullptr) {
        return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullPath);
    }
    std::string text;
    long result = KVXML_OK;
    // Example with a missing file and MissingFile::Retry: five attempts and four 10 ms sleeps,
    // then code 1 with five kTextNoFile messages joined by four separators.
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        if (attempt > 0) {
            text += kReadRetrySeparator;
            std::this_thread::sleep_for(std::chrono::milliseconds(kReadRetryDelayMs));
        }
        // The object is reset before each attempt, so fields filled by a failed Load do not carry
        // into the next attempt.
        reset(root);
        std::string attemptText;
        CDocument doc;
        result = CreateDocFromFile(path, &doc, &attemptText);
        if (result == KVXML_OK) {
            result = Load(doc, root, declaration, &attemptText);
        }
        // Both 0 and 1010 end the loop. The text of earlier failed attempts, ending with a
        // separator, is kept even when a later attempt succeeds.
        if (Succeeded(result)) {
            break;
        }
        text += attemptText;
        if (result == KVXML_FILE_NOT_FOUND && missing == MissingFile::Final) {
            break;
        }
    }
    // The error text is replaced even on success, and it is empty when the first attempt succeeds.
    if (errorText != nullptr) {
        *errorText = text;
    }
    return result;
}

long SaveObjectToFile(const CElement& root, const ElementDecl& declaration, const char* path,
                      std::string* errorText) {
    if (path == nullptr) {
        return Report(KVXML_BAD_ARGUMENT, errorText, kTextNullPath);
    }
    CDocument doc;
    const long result = Build(root, declaration, &doc, errorText);
    // A Build failure is returned with Build's own code and text.
    if (result != KVXML_OK) {
        return result;
    }
    // Only a declaration marked sealed gets its seal written before saving.
    return SaveFile(&doc, declaration.sealed, path, errorText);
}

} // namespace KvXml
