#include "pylon/PylonArchive.h"

#include "pylon/PylonLog.h"

#include "log/Log.h"
#include "platform/Utf.h"

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#define _UNIX
#include <unrar/dll.hpp>
#undef _UNIX

namespace pylon {

namespace {

constexpr char kUnpackContext[] = "UnpackArchive";
constexpr std::size_t kArchiveCommentSize = 16384;

std::wstring Wide(std::string_view text) {
    std::wstring wide;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        pos += platform::DecodeUtf8(text, pos, cp);
        wide += static_cast<wchar_t>(cp);
    }
    return wide;
}

std::string Narrow(const wchar_t* text) {
    std::string narrow;
    for (; text != nullptr && *text != L'\0'; ++text) {
        platform::AppendUtf8(narrow, static_cast<char32_t>(*text));
    }
    return narrow;
}

// True when a path taken from an archive stays below the folder it is
// unpacked into: relative, and without a ".." component.
bool StaysInside(std::string_view path) {
    if (path.empty() || path.front() == '/' || path.front() == '\\') {
        return false;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (path.substr(start, end - start) == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Asked for another volume, the archive is given none: a firewall archive
// is one file. Asked for a password, the answer supplies none.
int CALLBACK UnrarCallback(UINT message, LPARAM, LPARAM, LPARAM mode) {
    if ((message == UCM_CHANGEVOLUME || message == UCM_CHANGEVOLUMEW) && mode == RAR_VOL_ASK) {
        return -1;
    }
    return 0;
}

} // namespace

int UnpackArchive(const std::string& archive, const std::string& folder) {
    if (archive.empty() || folder.empty()) {
        return -1;
    }
    std::wstring archiveW = Wide(archive);
    std::wstring folderW = Wide(folder);
    std::string archiveA = archive;
    std::vector<char> comment(kArchiveCommentSize);

    RAROpenArchiveDataEx open{};
    open.ArcName = archiveA.data();
    open.ArcNameW = archiveW.data();
    open.OpenMode = RAR_OM_EXTRACT;
    open.CmtBuf = comment.data();
    open.CmtBufSize = static_cast<unsigned>(comment.size());
    HANDLE handle = RAROpenArchiveEx(&open);
    if (handle == nullptr || open.OpenResult != ERAR_SUCCESS) {
        if (handle != nullptr) {
            RARCloseArchive(handle);
        }
        return -1;
    }
    RARSetCallback(handle, &UnrarCallback, 0);

    auto header = std::make_unique<RARHeaderDataEx>();
    std::vector<wchar_t> redirect(4096);
    int code = ERAR_SUCCESS;
    bool entryFailed = false;
    for (;;) {
        std::memset(header.get(), 0, sizeof(RARHeaderDataEx));
        header->RedirName = redirect.data();
        header->RedirNameSize = static_cast<unsigned>(redirect.size());
        redirect[0] = L'\0';
        code = RARReadHeaderEx(handle, header.get());
        if (code != ERAR_SUCCESS) {
            break;
        }
        // Entries come from the download: a name or a link that would lead
        // out of the folder is refused, and with it the archive.
        const std::string name = Narrow(header->FileNameW);
        const bool link = header->RedirType != 0;
        const std::string target = link ? Narrow(redirect.data()) : std::string();
        if (!StaysInside(name) || (link && !StaysInside(target))) {
            Log(LOG_LEVEL_ERROR, kSystemUpdate, kUnpackContext,
                "Archive entry <%s> (link target <%s>) leads outside the folder <%s>; the archive "
                "is refused.",
                name.c_str(), target.c_str(), folder.c_str());
            entryFailed = true;
            break;
        }
        if (RARProcessFileW(handle, RAR_EXTRACT, folderW.data(), nullptr) != ERAR_SUCCESS) {
            entryFailed = true;
            break;
        }
    }
    RARCloseArchive(handle);
    return !entryFailed && code == ERAR_END_ARCHIVE ? 0 : -1;
}

} // namespace pylon
