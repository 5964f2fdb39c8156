/*
 * Encodes and decodes helper messages, and moves them across the socket with descriptors attached.
 * The reader takes the message type as a 32-bit little-endian number, followed by fields: numbers
 * as four little-endian bytes, strings as a length and then the bytes, lists as a count and then
 * their items, values as a one-byte tag and then a string or a number. CMessageReader keeps a
 * position and a sticky failure flag, so that once one read fails every later read fails and
 * callers can chain Gets and check once. ReadRequest and WriteRequest handle each request kind's
 * fields in the same order. SendPacket and ReceivePacket carry one message per packet with
 * descriptors as SCM_RIGHTS, and CPacket closes any received descriptor that was not taken.
 */
#include "helper/HelperProtocol.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace helper {

// ---- Writing ----

CMessageWriter& CMessageWriter::PutU32(uint32_t value) {
    // Low byte first: 0x01020304 is written as 04 03 02 01.
    for (int shift = 0; shift < 32; shift += 8) {
        m_bytes.push_back(static_cast<char>((value >> shift) & 0xff));
    }
    return *this;
}

CMessageWriter& CMessageWriter::PutString(std::string_view value) {
    PutU32(static_cast<uint32_t>(value.size()));
    m_bytes.append(value);
    return *this;
}

CMessageWriter& CMessageWriter::PutStrings(const std::vector<std::string>& values) {
    PutU32(static_cast<uint32_t>(values.size()));
    for (const std::string& value : values) {
        PutString(value);
    }
    return *this;
}

CMessageWriter& CMessageWriter::PutValue(const CValue& value) {
    // Every non-string type is written as a 32-bit number, so an Int32 of -1 goes out as ff ff ff
    // ff and GetI32 reads it back as -1.
    m_bytes.push_back(static_cast<char>(value.type));
    if (value.type == CValue::Type::String) {
        return PutString(value.text);
    }
    return PutU32(static_cast<uint32_t>(value.number));
}

CMessageWriter& CMessageWriter::PutValues(const std::vector<CValue>& values) {
    PutU32(static_cast<uint32_t>(values.size()));
    for (const CValue& value : values) {
        PutValue(value);
    }
    return *this;
}

// ---- Reading ----

std::optional<MessageType> CMessageReader::Type() {
    uint32_t type = 0;
    // Any value outside the range Hello..Failed fails the reader, and every later read fails too.
    if (!GetU32(type) || type < static_cast<uint32_t>(MessageType::Hello) ||
        type > static_cast<uint32_t>(MessageType::Failed)) {
        m_bOk = false;
        return std::nullopt;
    }
    return static_cast<MessageType>(type);
}

bool CMessageReader::GetU32(uint32_t& value) {
    // m_nPos only moves after a bounds check, so it never passes size() and this subtraction
    // cannot wrap.
    if (!m_bOk || m_bytes.size() - m_nPos < 4) {
        m_bOk = false;
        return false;
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
        // The cast to unsigned char comes first, so a byte of 0xff adds 0xff rather than a
        // sign-extended 0xffffffff.
        value |= static_cast<uint32_t>(static_cast<unsigned char>(m_bytes[m_nPos + i])) << (8 * i);
    }
    m_nPos += 4;
    return true;
}

bool CMessageReader::GetI32(int32_t& value) {
    uint32_t raw = 0;
    if (!GetU32(raw)) {
        return false;
    }
    // A two's-complement reinterpretation: 0xffffffff becomes -1.
    value = static_cast<int32_t>(raw);
    return true;
}

bool CMessageReader::GetString(std::string& value) {
    uint32_t length = 0;
    // The length is checked against the bytes that remain before anything is copied, so a declared
    // length of 0xffffffff in a short message fails without allocating.
    if (!GetU32(length) || m_bytes.size() - m_nPos < length) {
        m_bOk = false;
        return false;
    }
    value.assign(m_bytes.substr(m_nPos, length));
    m_nPos += length;
    return true;
}

bool CMessageReader::GetStrings(std::vector<std::string>& values) {
    uint32_t count = 0;
    // The count is capped before assign, because assign allocates every entry up front.
    if (!GetU32(count) || count > kMaxStrings) {
        m_bOk = false;
        return false;
    }
    values.assign(count, {});
    for (std::string& value : values) {
        if (!GetString(value)) {
            return false;
        }
    }
    return true;
}

bool CMessageReader::GetValue(CValue& value) {
    if (!m_bOk || m_nPos >= m_bytes.size()) {
        m_bOk = false;
        return false;
    }
    // The position moves past the tag before the switch, so each branch reads the payload.
    const auto tag = static_cast<uint8_t>(m_bytes[m_nPos++]);
    switch (static_cast<CValue::Type>(tag)) {
    case CValue::Type::String:
        // Each branch resets the value, so text or a number left over from a reused CValue does
        // not survive.
        value = CValue::String({});
        return GetString(value.text);
    case CValue::Type::Int32: {
        int32_t number = 0;
        value = CValue::Int32(0);
        // The comma expression stores the number only after GetI32 succeeds.
        return GetI32(number) && ((value.number = number), true);
    }
    case CValue::Type::UInt32:
    case CValue::Type::Bool: {
        uint32_t number = 0;
        value.type = static_cast<CValue::Type>(tag);
        value.text.clear();
        // Bool accepts only 0 or 1, so writing it back gives the same bytes.
        if (!GetU32(number) || (value.type == CValue::Type::Bool && number > 1)) {
            m_bOk = false;
            return false;
        }
        value.number = number;
        return true;
    }
    }
    // Tags that name no known type end up here.
    m_bOk = false;
    return false;
}

bool CMessageReader::GetValues(std::vector<CValue>& values) {
    uint32_t count = 0;
    if (!GetU32(count) || count > kMaxStrings) {
        m_bOk = false;
        return false;
    }
    values.assign(count, {});
    for (CValue& value : values) {
        if (!GetValue(value)) {
            return false;
        }
    }
    return true;
}

// ---- Requests ----

std::optional<CRequest> ReadRequest(std::string_view bytes) {
    // A type that is not a request, such as Ready or Failed, leaves request empty, so the result
    // is nullopt.
    CMessageReader reader(bytes);
    const std::optional<MessageType> type = reader.Type();
    std::optional<CRequest> request;
    if (type == MessageType::Hello) {
        CHelloRequest hello;
        if (reader.GetU32(hello.version)) {
            request = hello;
        }
    } else if (type == MessageType::Start) {
        CStartRequest start;
        uint32_t kind = 0;
        if (reader.GetU32(kind) && reader.GetString(start.folder) &&
            reader.GetStrings(start.arguments) && reader.GetString(start.installExeName) &&
            reader.GetString(start.logName)) {
            start.kind = static_cast<PackageKind>(kind);
            request = std::move(start);
        }
    } else if (type == MessageType::Poll) {
        CPollRequest poll;
        if (reader.GetU32(poll.process)) {
            request = poll;
        }
    } else if (type == MessageType::Call) {
        CCallRequest call;
        if (reader.GetString(call.owner) && reader.GetString(call.path) &&
            reader.GetString(call.interfaceName) && reader.GetString(call.member) &&
            reader.GetValues(call.arguments)) {
            request = std::move(call);
        }
    } else if (type == MessageType::Removal) {
        CRemovalRequest removal;
        if (reader.GetU32(removal.step)) {
            request = removal;
        }
    }
    if (!reader.Complete()) {
        return std::nullopt;
    }
    return request;
}

// Fields are written in the same order ReadRequest reads them. Removal is the fallback; std::get
// throws if the variant holds anything else.
CMessageWriter WriteRequest(const CRequest& request) {
    if (const auto* hello = std::get_if<CHelloRequest>(&request)) {
        CMessageWriter message(MessageType::Hello);
        message.PutU32(hello->version);
        return message;
    }
    if (const auto* start = std::get_if<CStartRequest>(&request)) {
        CMessageWriter message(MessageType::Start);
        message.PutU32(static_cast<uint32_t>(start->kind))
            .PutString(start->folder)
            .PutStrings(start->arguments)
            .PutString(start->installExeName)
            .PutString(start->logName);
        return message;
    }
    if (const auto* poll = std::get_if<CPollRequest>(&request)) {
        CMessageWriter message(MessageType::Poll);
        message.PutU32(poll->process);
        return message;
    }
    if (const auto* call = std::get_if<CCallRequest>(&request)) {
        CMessageWriter message(MessageType::Call);
        message.PutString(call->owner)
            .PutString(call->path)
            .PutString(call->interfaceName)
            .PutString(call->member)
            .PutValues(call->arguments);
        return message;
    }
    CMessageWriter message(MessageType::Removal);
    message.PutU32(std::get<CRemovalRequest>(request).step);
    return message;
}

// ---- Packets ----

CPacket::CPacket(CPacket&& other) noexcept
    : bytes(std::move(other.bytes)), fds(std::move(other.fds)) {
    // A moved-from vector is only valid, not surely empty, so clearing it stops other's destructor
    // from closing descriptors that now belong here.
    other.fds.clear();
}

CPacket& CPacket::operator=(CPacket&& other) noexcept {
    if (this != &other) {
        // Descriptors this packet owns are closed before it takes over other's. The self-check
        // keeps a self-move from closing the descriptors it keeps.
        for (int fd : fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        bytes = std::move(other.bytes);
        fds = std::move(other.fds);
        other.fds.clear();
    }
    return *this;
}

// Closes each descriptor still owned; TakeFd marks taken slots as -1.
CPacket::~CPacket() {
    for (int fd : fds) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// An index out of range gives -1. Each slot can be taken once; a second call returns -1.
int CPacket::TakeFd(size_t i) {
    if (i >= fds.size()) {
        return -1;
    }
    const int fd = fds[i];
    fds[i] = -1;
    return fd;
}

bool SendPacket(int socket, const std::string& bytes, const std::vector<int>& fds) {
    // EMSGSIZE lets the caller's strerror give a meaningful reason.
    if (bytes.size() > kMaxMessage || fds.size() > kMaxDescriptors) {
        errno = EMSGSIZE;
        return false;
    }
    // iovec's base pointer is not const; sendmsg only reads through it.
    iovec part{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // The buffer is sized for the maximum, while msg_controllen covers only the descriptors
    // actually sent; for example, two descriptors take CMSG_SPACE(8).
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kMaxDescriptors)> control{};
    if (!fds.empty()) {
        message.msg_control = control.data();
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    for (;;) {
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of a SIGPIPE that would end the
        // process.
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent >= 0) {
            // A sequenced packet goes whole or not at all; a short count is still treated as
            // failure.
            return static_cast<size_t>(sent) == bytes.size();
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

ReceiveResult ReceivePacket(int socket, CPacket& packet) {
    // Assigning a fresh packet closes any descriptors the old contents still owned.
    packet = CPacket();
    // One byte more than a message may hold shows a message that is too long.
    packet.bytes.resize(kMaxMessage + 1);
    iovec part{packet.bytes.data(), packet.bytes.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    // Room for one descriptor more than allowed means an over-limit message arrives intact and is
    // refused as Malformed below; larger counts are truncated and flagged with MSG_CTRUNC.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * (kMaxDescriptors + 1))> control{};
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    ssize_t got = -1;
    do {
        // Received descriptors are marked close-on-exec, so spawned children do not inherit them.
        got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return ReceiveResult::Error;
    }
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
            // Two ints give (CMSG_LEN(8) - CMSG_LEN(0)) / 4 = 2.
            const size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                packet.fds.push_back(fd);
            }
        }
    }
    // Zero bytes together with descriptors is an empty message carrying descriptors, not a close.
    if (got == 0 && packet.fds.empty()) {
        // A sequenced-packet socket reads 0 bytes once the other end closed.
        return ReceiveResult::Closed;
    }
    // Descriptors were collected before the size checks, so even a Malformed packet owns them and
    // closes them.
    packet.bytes.resize(static_cast<size_t>(got));
    if (static_cast<size_t>(got) > kMaxMessage || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
        packet.fds.size() > kMaxDescriptors) {
        return ReceiveResult::Malformed;
    }
    return ReceiveResult::Ok;
}

} // namespace helper
