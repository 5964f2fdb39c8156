#include "platform/SettingsStore.h"

#include "platform/Folders.h"
#include "platform/StartingUser.h"
#include "platform/TrustedPath.h"
#include "platform/Utf.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <mutex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

// How long one call waits for another process to finish its write before it
// gives up. Writes are short, so a few seconds only run out when something
// is badly stuck.
constexpr int kBusyTimeoutMs = 5000;

// Folds one code point for comparison. ASCII, Latin-1, Latin Extended-A,
// Greek and Cyrillic capitals map to their small letters; everything else
// stays. The folded spelling is stored in the hive, so this mapping must
// never change once files exist.
char32_t FoldCodePoint(char32_t c) {
    if (c < 0x80) {
        return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
    }
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) {
        return c + 0x20;
    }
    if (c >= 0x100 && c <= 0x137 && c != 0x130 && c != 0x131) {
        return c | 1;
    }
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
        return (c % 2 == 1) ? c + 1 : c;
    }
    if (c >= 0x14A && c <= 0x177) {
        return c | 1;
    }
    if (c == 0x178) {
        return 0xFF;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) {
        return c + 0x20;
    }
    if (c >= 0x410 && c <= 0x42F) {
        return c + 0x20;
    }
    if (c >= 0x400 && c <= 0x40F) {
        return c + 0x50;
    }
    return c;
}

// The spelling a name is compared by. Bytes that are not valid UTF-8 are kept
// as they are, so every name still has exactly one folded form.
std::string Fold(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const size_t length = platform::DecodeUtf8(text, i, c);
        if (c == platform::kReplacementCharacter && text.compare(i, length, "\xEF\xBF\xBD") != 0) {
            out.append(text, i, length);
        } else {
            platform::AppendUtf8(out, FoldCodePoint(c));
        }
        i += length;
    }
    return out;
}

// A key path split into its parts: the spelling given and the folded form.
// The folded full path ("software\ombra") is what the tables are keyed by.
struct KeyPath {
    std::vector<std::string> parts;
    std::vector<std::string> folded;

    bool IsRoot() const { return parts.empty(); }
    // The folded path of the first count parts.
    std::string FoldedPath(size_t count) const {
        std::string path;
        for (size_t i = 0; i < count; ++i) {
            if (i > 0) {
                path += '\\';
            }
            path += folded[i];
        }
        return path;
    }
    std::string FoldedPath() const { return FoldedPath(folded.size()); }
};

// Repeated, leading and trailing backslashes are dropped, so "\A\\B\" and
// "A\B" name the same key and "" names the root. A NUL cannot be part of a
// name, since the tools and the tables would cut it there.
std::optional<KeyPath> ParseKey(const std::string& key) {
    if (key.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    KeyPath path;
    size_t start = 0;
    while (start <= key.size()) {
        size_t end = key.find('\\', start);
        if (end == std::string::npos) {
            end = key.size();
        }
        if (end > start) {
            path.parts.push_back(key.substr(start, end - start));
            path.folded.push_back(Fold(path.parts.back()));
        }
        start = end + 1;
    }
    return path;
}

bool ValidName(const std::string& name) {
    return name.find('\0') == std::string::npos;
}

void AppendLittleEndian(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

uint64_t ReadLittleEndian(const std::vector<uint8_t>& bytes) {
    uint64_t value = 0;
    for (size_t i = bytes.size(); i > 0; --i) {
        value = (value << 8) | bytes[i - 1];
    }
    return value;
}

// The stored bytes of a value: strings as their UTF-8 bytes, a multi-string
// as each string followed by a NUL (so an empty list and a list of one empty
// string differ), numbers as little-endian 4 or 8 bytes. Nullopt when the
// variant alternative does not fit the type.
std::optional<std::vector<uint8_t>> Encode(const SettingsValue& value) {
    std::vector<uint8_t> bytes;
    switch (value.type) {
    case ValueType::String:
    case ValueType::ExpandString:
        if (const auto* text = std::get_if<std::string>(&value.data)) {
            bytes.assign(text->begin(), text->end());
            return bytes;
        }
        break;
    case ValueType::MultiString:
        if (const auto* list = std::get_if<std::vector<std::string>>(&value.data)) {
            for (const auto& text : *list) {
                if (text.find('\0') != std::string::npos) {
                    return std::nullopt;
                }
                bytes.insert(bytes.end(), text.begin(), text.end());
                bytes.push_back(0);
            }
            return bytes;
        }
        break;
    case ValueType::Dword:
        if (const auto* number = std::get_if<uint32_t>(&value.data)) {
            AppendLittleEndian(bytes, *number, 4);
            return bytes;
        }
        break;
    case ValueType::Qword:
        if (const auto* number = std::get_if<uint64_t>(&value.data)) {
            AppendLittleEndian(bytes, *number, 8);
            return bytes;
        }
        break;
    case ValueType::Binary:
        if (const auto* data = std::get_if<std::vector<uint8_t>>(&value.data)) {
            return *data;
        }
        break;
    }
    return std::nullopt;
}

// The reverse of Encode; nullopt for an unknown type or bytes that do not
// have the type's exact shape.
std::optional<SettingsValue> Decode(int64_t type, std::vector<uint8_t> bytes) {
    SettingsValue value;
    value.type = static_cast<ValueType>(type);
    switch (value.type) {
    case ValueType::String:
    case ValueType::ExpandString:
        value.data = std::string(bytes.begin(), bytes.end());
        return value;
    case ValueType::MultiString: {
        if (!bytes.empty() && bytes.back() != 0) {
            return std::nullopt;
        }
        std::vector<std::string> list;
        std::string current;
        for (uint8_t byte : bytes) {
            if (byte == 0) {
                list.push_back(std::move(current));
                current.clear();
            } else {
                current += static_cast<char>(byte);
            }
        }
        value.data = std::move(list);
        return value;
    }
    case ValueType::Dword:
        if (bytes.size() != 4) {
            return std::nullopt;
        }
        value.data = static_cast<uint32_t>(ReadLittleEndian(bytes));
        return value;
    case ValueType::Qword:
        if (bytes.size() != 8) {
            return std::nullopt;
        }
        value.data = ReadLittleEndian(bytes);
        return value;
    case ValueType::Binary:
        value.data = std::move(bytes);
        return value;
    }
    return std::nullopt;
}

// One prepared statement; every value reaches SQLite as a bound parameter.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
            sqlite3_finalize(m_stmt);
            m_stmt = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    explicit operator bool() const { return m_stmt != nullptr; }

    bool Bind(int index, const std::string& text) {
        return m_stmt != nullptr && text.size() <= INT_MAX &&
               sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool Bind(int index, int64_t number) {
        return m_stmt != nullptr && sqlite3_bind_int64(m_stmt, index, number) == SQLITE_OK;
    }
    bool Bind(int index, const std::vector<uint8_t>& bytes) {
        if (m_stmt == nullptr || bytes.size() > INT_MAX) {
            return false;
        }
        // A null pointer would bind NULL, so an empty value needs its own call.
        const int rc = bytes.empty()
                           ? sqlite3_bind_zeroblob(m_stmt, index, 0)
                           : sqlite3_bind_blob(m_stmt, index, bytes.data(),
                                               static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
        return rc == SQLITE_OK;
    }

    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return m_stmt != nullptr ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
    bool Run() { return Step() == SQLITE_DONE; }
    void Reset() {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }

    std::string Text(int column) {
        const auto* text = sqlite3_column_text(m_stmt, column);
        const int length = sqlite3_column_bytes(m_stmt, column);
        return text ? std::string(reinterpret_cast<const char*>(text), length) : std::string();
    }
    std::vector<uint8_t> Bytes(int column) {
        const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(m_stmt, column));
        const int length = sqlite3_column_bytes(m_stmt, column);
        return data ? std::vector<uint8_t>(data, data + length) : std::vector<uint8_t>();
    }
    int64_t Integer(int column) { return sqlite3_column_int64(m_stmt, column); }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

bool Exec(sqlite3* db, const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Keys are rows keyed by their folded full path, with the folded parent path
// for listing and the spelling of their last part as first written. Values
// hang off the folded key path. The hive root is not a row. All keys below
// "a" sort between "a\" and "a]" ("]" follows "\" in ASCII), so a whole
// subtree is one range of the primary key.
constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS reg_keys ("
                                "  path TEXT PRIMARY KEY NOT NULL,"
                                "  parent TEXT NOT NULL,"
                                "  name TEXT NOT NULL"
                                ") WITHOUT ROWID;"
                                "CREATE INDEX IF NOT EXISTS reg_keys_by_parent"
                                "  ON reg_keys(parent, path);"
                                "CREATE TABLE IF NOT EXISTS reg_values ("
                                "  key TEXT NOT NULL,"
                                "  fold TEXT NOT NULL,"
                                "  name TEXT NOT NULL,"
                                "  type INTEGER NOT NULL,"
                                "  data BLOB NOT NULL,"
                                "  PRIMARY KEY (key, fold)"
                                ") WITHOUT ROWID;"
                                "PRAGMA user_version = 1;";

// Inserts the key and every missing parent, keeping the spelling of parts
// that already exist.
bool InsertKeyChain(sqlite3* db, const KeyPath& key) {
    Statement insert(db, "INSERT INTO reg_keys (path, parent, name) VALUES (?1, ?2, ?3)"
                         " ON CONFLICT (path) DO NOTHING");
    for (size_t i = 0; i < key.parts.size(); ++i) {
        if (!insert.Bind(1, key.FoldedPath(i + 1)) || !insert.Bind(2, key.FoldedPath(i)) ||
            !insert.Bind(3, key.parts[i]) || !insert.Run()) {
            return false;
        }
        insert.Reset();
    }
    return true;
}

// Refused: a root process found the hive in a place someone else can change.
enum class OpenState { Missing, Failed, Refused, Ready };

struct HiveFile {
    fs::path path;
    // The user hive keeps personal data: folder 0700, file 0600.
    bool personal = false;
    sqlite3* db = nullptr;
    bool schemaReady = false;
    // Why a root process left the machine hive alone at its last attempt to
    // open it; empty when it was not refused.
    std::string refusal;
};

// Makes the folder and its missing parents with exactly this mode, whatever
// the umask; folders that exist are left as they are.
bool MakeFolders(const fs::path& folder, mode_t mode) {
    if (folder.empty()) {
        return true;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    if (errno != ENOENT) {
        return false;
    }
    if (folder.has_relative_path() && !MakeFolders(folder.parent_path(), mode)) {
        return false;
    }
    if (::mkdir(folder.c_str(), mode) != 0) {
        return errno == EEXIST;
    }
    return ::chmod(folder.c_str(), mode) == 0;
}

// Creates the folder and an empty file of the hive with the right modes
// before SQLite sees it; SQLite would create it readable by everyone, and
// its journal copies the mode of the file. The machine hive is for everyone
// to read and, when root makes it, for root alone to change: folders 0755 and
// file 0644, whatever the umask.
bool CreateHiveFile(const HiveFile& hive) {
    const fs::path folder = hive.path.parent_path();
    if (hive.personal) {
        std::error_code ec;
        fs::create_directories(folder.parent_path(), ec);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
    } else if (!MakeFolders(folder, 0755)) {
        return false;
    }
    const mode_t mode = hive.personal ? 0600 : 0644;
    const int fd =
        ::open(hive.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) {
        // Another process made it meanwhile.
        return errno == EEXIST;
    }
    const bool ok = ::fchmod(fd, mode) == 0;
    ::close(fd);
    return ok;
}

// A personal folder or file that we own but others can read is tightened; one
// that belongs to someone else is left alone and SQLite decides.
void TightenMode(const fs::path& path, mode_t wanted) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_uid == PerUserOwner() &&
        (st.st_mode & 07777) != wanted && !S_ISLNK(st.st_mode)) {
        ::chmod(path.c_str(), wanted);
    }
}

OpenState OpenHive(HiveFile& hive, bool create) {
    if (hive.db != nullptr) {
        return OpenState::Ready;
    }
    if (hive.path.empty()) {
        return OpenState::Failed;
    }
    struct stat st {};
    if (::stat(hive.path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            return OpenState::Failed;
        }
        // Reading a hive that was never written finds nothing; only a write
        // brings the file into being.
        if (!create) {
            return OpenState::Missing;
        }
        if (!CreateHiveFile(hive)) {
            return OpenState::Failed;
        }
    }
    fs::path file = hive.path;
    if (hive.personal) {
        TightenMode(hive.path.parent_path(), 0700);
        TightenMode(hive.path, 0600);
    } else if (::geteuid() == 0) {
        // Root reads machine settings that decide what it runs and trusts:
        // a hive that someone else could have written or replaced, or whose
        // journal they could plant, is neither read nor written. The path
        // that was examined is the one opened.
        std::string why;
        if (!IsRootTrustedPath(hive.path, &why, &file)) {
            hive.refusal = std::move(why);
            return OpenState::Refused;
        }
        hive.refusal.clear();
    }
    // Read-write falls back to read-only when the file is write-protected,
    // which is how a user reads the machine hive. The rollback journal (not
    // WAL) keeps such readers working: they need no write access anywhere.
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return OpenState::Failed;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    // The file is data, not code: no schema-borne functions or triggers run
    // with our rights, and no statement can damage the file's structure.
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    hive.db = db;
    hive.schemaReady = false;
    return OpenState::Ready;
}

// Runs a call's work with a fallback result for any exception, so none leaves
// the class (an allocation failure is the only one expected).
template <class Result, class Work>
Result Guarded(Result fallback, Work&& work) {
    try {
        return work();
    } catch (...) {
        return fallback;
    }
}

} // namespace

// One call's hold on a hive: the lock that keeps the call's transaction to
// itself and, for the user hive, the user's own file access, so that an
// elevated run creates the hive and its journal as the user's files.
class HiveLock {
public:
    HiveLock(std::mutex& mutex, Hive hive) : m_lock(mutex) {
        if (hive == Hive::User) {
            m_access.emplace();
        }
    }

private:
    std::lock_guard<std::mutex> m_lock;
    std::optional<CUserFileAccess> m_access;
};

struct CSettingsStore::Impl {
    HiveFile hives[2];
    // One connection per hive is shared by the threads of the process; the
    // lock keeps each call's transaction to itself.
    std::mutex mutex;

    ~Impl() {
        for (auto& hive : hives) {
            sqlite3_close_v2(hive.db);
        }
    }

    HiveFile& Of(Hive hive) { return hives[hive == Hive::User ? 0 : 1]; }

    // Opens the hive for reading: nullptr when it is missing or unusable.
    sqlite3* ForReading(Hive which) {
        HiveFile& hive = Of(which);
        return OpenHive(hive, false) == OpenState::Ready ? hive.db : nullptr;
    }

    // The names a query selects for one key (its folded path bound as ?1).
    std::vector<std::string> Names(Hive which, const std::string& key, const char* sql) {
        std::vector<std::string> names;
        const auto path = ParseKey(key);
        HiveLock lock(mutex, which);
        sqlite3* db = path ? ForReading(which) : nullptr;
        if (db == nullptr) {
            return names;
        }
        Statement select(db, sql);
        if (!select.Bind(1, path->FoldedPath())) {
            return names;
        }
        while (select.Step() == SQLITE_ROW) {
            names.push_back(select.Text(0));
        }
        return names;
    }

    // Runs work in one write transaction. BEGIN IMMEDIATE takes the write
    // lock up front, waiting for other writers within the busy timeout, so
    // two processes never read, then both write, and lose an update.
    // work(db, result) returns false to roll back; result is the call's answer.
    template <class Work>
    bool Write(Hive which, bool create, Work&& work) {
        HiveFile& hive = Of(which);
        if (OpenHive(hive, create) != OpenState::Ready) {
            return false;
        }
        if (!Exec(hive.db, "BEGIN IMMEDIATE")) {
            return false;
        }
        bool result = false;
        const bool ok = (hive.schemaReady || Exec(hive.db, kSchema)) && work(hive.db, result);
        if (ok && Exec(hive.db, "COMMIT")) {
            hive.schemaReady = true;
            return result;
        }
        Exec(hive.db, "ROLLBACK");
        return false;
    }
};

CSettingsStore::CSettingsStore() : m_impl(std::make_unique<Impl>()) {
    const IFolders& folders = DefaultFolders();
    if (auto config = folders.ConfigHome()) {
        m_impl->hives[0].path = *config / "Ombra" / "registry.sqlite";
    }
    m_impl->hives[0].personal = true;
    m_impl->hives[1].path = folders.SystemRoot() / "var/lib/ombra/registry.sqlite";
}

CSettingsStore::CSettingsStore(fs::path userHive, fs::path machineHive)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->hives[0].path = std::move(userHive);
    m_impl->hives[0].personal = true;
    m_impl->hives[1].path = std::move(machineHive);
}

CSettingsStore::~CSettingsStore() = default;

const fs::path& CSettingsStore::HivePath(Hive hive) const {
    return m_impl->Of(hive).path;
}

std::string CSettingsStore::MachineHiveRefusal() const {
    return Guarded(std::string(), [&] {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        return m_impl->Of(Hive::Machine).refusal;
    });
}

bool CSettingsStore::CreateKey(Hive hive, const std::string& key) {
    return Guarded(false, [&] {
        const auto path = ParseKey(key);
        if (!path) {
            return false;
        }
        HiveLock lock(m_impl->mutex, hive);
        return m_impl->Write(hive, true, [&](sqlite3* db, bool& result) {
            result = InsertKeyChain(db, *path);
            return result;
        });
    });
}

bool CSettingsStore::KeyExists(Hive hive, const std::string& key) {
    return Guarded(false, [&] {
        const auto path = ParseKey(key);
        if (!path) {
            return false;
        }
        HiveLock lock(m_impl->mutex, hive);
        HiveFile& file = m_impl->Of(hive);
        const OpenState state = OpenHive(file, false);
        if (state != OpenState::Ready) {
            // The root of a hive that was never written exists, empty; a
            // refused hive is not there at all.
            return state == OpenState::Missing && path->IsRoot();
        }
        if (path->IsRoot()) {
            // Reading the schema fails on a file that is not a database.
            Statement probe(file.db, "SELECT count(*) FROM sqlite_master");
            return probe.Step() == SQLITE_ROW;
        }
        Statement select(file.db, "SELECT 1 FROM reg_keys WHERE path = ?1");
        return select.Bind(1, path->FoldedPath()) && select.Step() == SQLITE_ROW;
    });
}

bool CSettingsStore::DeleteKey(Hive hive, const std::string& key) {
    return Guarded(false, [&] {
        const auto path = ParseKey(key);
        // The root of a hive cannot be deleted, only emptied key by key.
        if (!path || path->IsRoot()) {
            return false;
        }
        const std::string self = path->FoldedPath();
        const std::string below = self + '\\';
        const std::string beyond = self + ']';
        HiveLock lock(m_impl->mutex, hive);
        return m_impl->Write(hive, false, [&](sqlite3* db, bool& result) {
            Statement select(db, "SELECT 1 FROM reg_keys WHERE path = ?1");
            if (!select.Bind(1, self)) {
                return false;
            }
            const int rc = select.Step();
            if (rc != SQLITE_ROW) {
                return rc == SQLITE_DONE;
            }
            Statement keys(db, "DELETE FROM reg_keys"
                               " WHERE path = ?1 OR (path >= ?2 AND path < ?3)");
            Statement values(db, "DELETE FROM reg_values"
                                 " WHERE key = ?1 OR (key >= ?2 AND key < ?3)");
            for (Statement* statement : {&keys, &values}) {
                if (!statement->Bind(1, self) || !statement->Bind(2, below) ||
                    !statement->Bind(3, beyond) || !statement->Run()) {
                    return false;
                }
            }
            result = true;
            return true;
        });
    });
}

std::vector<std::string> CSettingsStore::EnumKeys(Hive hive, const std::string& key) {
    return Guarded(std::vector<std::string>(), [&] {
        return m_impl->Names(hive, key,
                             "SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY path");
    });
}

std::vector<std::string> CSettingsStore::EnumValues(Hive hive, const std::string& key) {
    return Guarded(std::vector<std::string>(), [&] {
        return m_impl->Names(hive, key, "SELECT name FROM reg_values WHERE key = ?1 ORDER BY fold");
    });
}

bool CSettingsStore::SetValue(Hive hive, const std::string& key, const std::string& name,
                              const SettingsValue& value) {
    return Guarded(false, [&] {
        const auto path = ParseKey(key);
        const auto bytes = Encode(value);
        if (!path || !bytes || !ValidName(name)) {
            return false;
        }
        HiveLock lock(m_impl->mutex, hive);
        return m_impl->Write(hive, true, [&](sqlite3* db, bool& result) {
            // An existing value keeps the spelling of its name, like a key.
            Statement upsert(db, "INSERT INTO reg_values (key, fold, name, type, data)"
                                 " VALUES (?1, ?2, ?3, ?4, ?5)"
                                 " ON CONFLICT (key, fold) DO UPDATE"
                                 " SET type = excluded.type, data = excluded.data");
            result = InsertKeyChain(db, *path) && upsert.Bind(1, path->FoldedPath()) &&
                     upsert.Bind(2, Fold(name)) && upsert.Bind(3, name) &&
                     upsert.Bind(4, static_cast<int64_t>(value.type)) && upsert.Bind(5, *bytes) &&
                     upsert.Run();
            return result;
        });
    });
}

std::optional<SettingsValue> CSettingsStore::QueryValue(Hive hive, const std::string& key,
                                                        const std::string& name) {
    return Guarded(std::optional<SettingsValue>(), [&]() -> std::optional<SettingsValue> {
        const auto path = ParseKey(key);
        if (!path || !ValidName(name)) {
            return std::nullopt;
        }
        HiveLock lock(m_impl->mutex, hive);
        sqlite3* db = m_impl->ForReading(hive);
        if (db == nullptr) {
            return std::nullopt;
        }
        Statement select(db, "SELECT type, data FROM reg_values WHERE key = ?1 AND fold = ?2");
        if (!select.Bind(1, path->FoldedPath()) || !select.Bind(2, Fold(name)) ||
            select.Step() != SQLITE_ROW) {
            return std::nullopt;
        }
        return Decode(select.Integer(0), select.Bytes(1));
    });
}

bool CSettingsStore::DeleteValue(Hive hive, const std::string& key, const std::string& name) {
    return Guarded(false, [&] {
        const auto path = ParseKey(key);
        if (!path || !ValidName(name)) {
            return false;
        }
        HiveLock lock(m_impl->mutex, hive);
        return m_impl->Write(hive, false, [&](sqlite3* db, bool& result) {
            Statement remove(db, "DELETE FROM reg_values WHERE key = ?1 AND fold = ?2");
            if (!remove.Bind(1, path->FoldedPath()) || !remove.Bind(2, Fold(name)) ||
                !remove.Run()) {
                return false;
            }
            result = sqlite3_changes(db) > 0;
            return true;
        });
    });
}

} // namespace platform
