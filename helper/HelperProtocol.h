#pragma once

// The channel between the wizard and its privileged helper.
//
// The wizard runs as the user who started it. The little it must do as root
// (run a verified package, load the removal SDK, change the product through
// its service) it asks of a helper: the same program started once per run
// through the elevation command with "--privileged-helper". The helper's
// standard input and output are both one end of a local SOCK_SEQPACKET
// socket pair whose other end the wizard keeps; the elevation command keeps
// both. Nothing else reaches the helper: no display, no toolkit, no
// variable, setting or file of the user's but the files the wizard hands it
// as open descriptors.
//
// Every message is one packet of at most kMaxMessage bytes, carrying at most
// kMaxDescriptors open files (SCM_RIGHTS). A message is a u32 type followed
// by the fields of that type, in order:
//
//   u32, i32   4 bytes, little-endian
//   string     u32 length (at most kMaxMessage), then that many bytes of UTF-8
//   strings    u32 count (at most kMaxStrings), then each string
//   value      u8 tag (1 i32, 2 u32, 3 bool as u32, 4 string), then the field
//
// The wizard sends a request and waits for its answer; the helper answers
// every request with exactly one message. A packet that was cut, a type the
// receiver does not know, fields missing or left over, or descriptors that
// the type does not take make a message malformed: the helper writes a line
// to its log and ends. The helper also ends as soon as the wizard's end of
// the channel closes.
//
// Requests (wizard to helper) and their answers:
//
//   Hello    {u32 version}
//            -> Ready {u32 version, u32 helper's process id, u32 uid it works for}
//   Start    {u32 kind, string folder, strings arguments, string installExeName,
//             string logName} with the package as 0 or 1 descriptor
//            -> Started {u32 process} | Failed {i32 errno, string why}
//            The helper copies the package into its staging folder, verifies
//            the copy and runs it from there as root (see PackageKind).
//   Poll     {u32 process}
//            -> Running {} | Ended {i32 result code, string log line}
//   Call     {string owner, string object path, string interface, string member,
//             u32 count, count values} with 0 or 1 descriptor
//            -> Reply {u32 count, count values} | Failed {i32 errno, string error}
//            Only the product service's methods that change the product are
//            forwarded; a descriptor stands for the package path of
//            ApplyThreatUpdate, which the service then reads from a copy.
//   Removal  {u32 step} with, for step 3, the SDK package and the
//            definitions package as 2 descriptors
//            -> RemovalDone {u32 success, u32 count, string results document}
//
// Failed answers any request the helper refused or could not carry out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace helper {

inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr size_t kMaxMessage = 64 * 1024;
inline constexpr size_t kMaxDescriptors = 2;
inline constexpr uint32_t kMaxStrings = 256;

// The switch that starts the program as the privileged helper.
inline constexpr const char* kHelperSwitch = "--privileged-helper";

enum class MessageType : uint32_t {
    Hello = 1,
    Ready = 2,
    Start = 3,
    Started = 4,
    Poll = 5,
    Running = 6,
    Ended = 7,
    Call = 8,
    Reply = 9,
    Removal = 10,
    RemovalDone = 11,
    Failed = 12,
};

// What a Start request runs.
enum class PackageKind : uint32_t {
    // The downloaded product package: always verified; it runs in the
    // install folder (made by the helper), reports its full result code on
    // descriptor 3 and writes its log into a folder of the helper's.
    Product = 1,
    // The runtime prerequisite's setup: the one this program carries when
    // no descriptor comes along, else the handed file once it verifies.
    RuntimeSetup = 2,
    // A package named on the command line: it runs like the product package
    // and must verify as well when the helper works for another user.
    Msi = 3,
    // The uninstall command of a conflicting program, named by the program's
    // display name (the only argument): the helper looks the command up
    // itself where the machine keeps it, so the wizard chooses a program,
    // never a command.
    Uninstaller = 4,
};

// One argument or result of a forwarded service call.
struct CValue {
    enum class Type : uint8_t { Int32 = 1, UInt32 = 2, Bool = 3, String = 4 };
    Type type = Type::Int32;
    int64_t number = 0;
    std::string text;

    static CValue Int32(int32_t v) { return {Type::Int32, v, {}}; }
    static CValue UInt32(uint32_t v) { return {Type::UInt32, v, {}}; }
    static CValue Bool(bool v) { return {Type::Bool, v ? 1 : 0, {}}; }
    static CValue String(std::string v) { return {Type::String, 0, std::move(v)}; }
    bool operator==(const CValue&) const = default;
};

// Builds one message.
class CMessageWriter {
public:
    explicit CMessageWriter(MessageType type) { PutU32(static_cast<uint32_t>(type)); }
    CMessageWriter& PutU32(uint32_t value);
    CMessageWriter& PutI32(int32_t value) { return PutU32(static_cast<uint32_t>(value)); }
    CMessageWriter& PutString(std::string_view value);
    CMessageWriter& PutStrings(const std::vector<std::string>& values);
    CMessageWriter& PutValue(const CValue& value);
    CMessageWriter& PutValues(const std::vector<CValue>& values);
    const std::string& Bytes() const { return m_bytes; }

private:
    std::string m_bytes;
};

// Reads one message; every getter fails (and the reader stays failed) once
// the message does not hold what is asked for.
class CMessageReader {
public:
    explicit CMessageReader(std::string_view bytes) : m_bytes(bytes) {}
    std::optional<MessageType> Type();
    bool GetU32(uint32_t& value);
    bool GetI32(int32_t& value);
    bool GetString(std::string& value);
    bool GetStrings(std::vector<std::string>& values);
    bool GetValue(CValue& value);
    bool GetValues(std::vector<CValue>& values);
    // True when every byte was read and nothing failed.
    bool Complete() const { return m_bOk && m_nPos == m_bytes.size(); }

private:
    std::string_view m_bytes;
    size_t m_nPos = 0;
    bool m_bOk = true;
};

// The requests, as the wizard sends them and the helper reads them.
struct CHelloRequest {
    uint32_t version = kProtocolVersion;
};
struct CStartRequest {
    PackageKind kind = PackageKind::Product;
    std::string folder;
    std::vector<std::string> arguments;
    std::string installExeName;
    std::string logName;
};
struct CPollRequest {
    uint32_t process = 0;
};
struct CCallRequest {
    std::string owner;
    std::string path;
    std::string interfaceName;
    std::string member;
    std::vector<CValue> arguments;
};
struct CRemovalRequest {
    uint32_t step = 0;
};
using CRequest =
    std::variant<CHelloRequest, CStartRequest, CPollRequest, CCallRequest, CRemovalRequest>;

// The request a message holds; nullopt unless it is exactly one request of
// a known type with all its fields (descriptors are the caller's to check).
std::optional<CRequest> ReadRequest(std::string_view bytes);
// The message that carries a request.
CMessageWriter WriteRequest(const CRequest& request);

// One received packet: its bytes and the descriptors that came with it (the
// receiver owns them).
struct CPacket {
    std::string bytes;
    std::vector<int> fds;
    CPacket() = default;
    CPacket(CPacket&& other) noexcept;
    CPacket& operator=(CPacket&& other) noexcept;
    CPacket(const CPacket&) = delete;
    CPacket& operator=(const CPacket&) = delete;
    ~CPacket();
    // Hands descriptor i over to the caller (-1 when there is none).
    int TakeFd(size_t i);
};

// What receiving a packet gave.
enum class ReceiveResult { Ok, Closed, Malformed, Error };

// Sends one message with the descriptors (borrowed); false on failure
// (errno set).
bool SendPacket(int socket, const std::string& bytes, const std::vector<int>& fds = {});
// Receives one message. Malformed: longer than kMaxMessage, or more
// descriptors than kMaxDescriptors (those that came are closed).
ReceiveResult ReceivePacket(int socket, CPacket& packet);

} // namespace helper
