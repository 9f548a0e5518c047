/*
 * Adapts a MulticastSocket, opened for sending and receiving, to the MslSocket interface. receive
 * passes single datagrams through. receiveBatch splits a request into chunks of at most BATCH_MAX
 * and fills each chunk with one multi-message receive in receiveChunk. receiveChunk points the
 * member mmsghdr and iovec arrays at the caller's slots, so those arrays are reused on every call.
 * The factory builds and initializes a socket, and returns null when initialize fails.
 */
#include "FendralCore/messaging/MslMcastSocket.h"

#include "FendralCore/foundation/FrameworkErrno.h"

#include <algorithm>

MslMcastSocket::MslMcastSocket(const MslSocketSpec& spec)
    : m_socket(MULTICAST_SEND_RECV, spec.interfaceTxt, spec.groupTxt, spec.port, false, spec.ttl, spec.loopback,
               spec.sendBufSize, spec.recvBufSize)
{
}

int32 MslMcastSocket::initialize()
{
    // A negative descriptor means the socket was never created; this returns -1 through fwFail
    // with SOCK_ERROR.
    if (m_socket.getFileDescriptor() < 0)
        return fwFail(SOCK_ERROR, -1);
    return m_socket.initialize();
}

int32 MslMcastSocket::send(const char* buf, int32 len)
{
    int done = 0;
    // sendto only reads the bytes.
    return m_socket.send(const_cast<char*>(buf), len, done);
}

int32 MslMcastSocket::receive(char* buf, int32 capacity, int32& length, sockaddr_in& from)
{
    int done = 0;
    const int32 result = m_socket.receive(buf, capacity, done, &from);
    // On failure, length is set to 0 so the caller never reads a leftover count.
    length = result == 0 ? done : 0;
    return result;
}

int32 MslMcastSocket::receiveBatch(MslDatagramSlot* slots, int32 n, int32& count)
{
    // A batch larger than one call takes is read in several, so that a
    // short batch always means an empty socket.
    count = 0;
    while (count < n)
    {
        // Example: n = 300 reads chunks of 128, 128 and 44; if the second chunk yields only 90,
        // the loop stops with count 218.
        const int32 chunk = std::min(n - count, BATCH_MAX);
        int32 got = 0;
        // A failure after some datagrams were read returns success with those datagrams; -1 comes
        // only when the first chunk fails.
        if (receiveChunk(slots + count, chunk, got) != 0)
            return count > 0 ? 0 : -1;
        count += got;
        if (got < chunk)
            break;
    }
    return 0;
}

int32 MslMcastSocket::receiveChunk(MslDatagramSlot* slots, int32 n, int32& count)
{
    count = 0;
    for (int32 i = 0; i < n; ++i)
    {
        // Slot i gets iovec i and header i. Each header is zeroed so nothing from the previous
        // call carries over, and msg_namelen is reset because the receive overwrites it with the
        // sender's address length.
        m_iov[i].iov_base = slots[i].buf;
        m_iov[i].iov_len = static_cast<size_t>(slots[i].capacity);
        m_msgs[i].msg_hdr = msghdr{};
        m_msgs[i].msg_hdr.msg_iov = &m_iov[i];
        m_msgs[i].msg_hdr.msg_iovlen = 1;
        m_msgs[i].msg_hdr.msg_name = &slots[i].from;
        m_msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        m_msgs[i].msg_len = 0;
    }
    int received = 0;
    if (m_socket.receiveMultiMsg(m_msgs, n, received) != 0)
        return -1;
    // Whole datagrams come first; each entry still names its own slot, which
    // may have moved: copy back into slot order.
    for (int32 i = 0; i < received; ++i)
    {
        const auto* iov = m_msgs[i].msg_hdr.msg_iov;
        // The slot an entry filled is found from its iovec's offset from m_iov, since slot k was
        // given m_iov[k].
        const int32 slot = static_cast<int32>(iov - m_iov);
        if (slot != i)
        {
            std::copy_n(slots[slot].buf, m_msgs[i].msg_len, slots[i].buf);
            slots[i].from = slots[slot].from;
        }
        // msg_len is the byte count of that datagram.
        slots[i].length = static_cast<int32>(m_msgs[i].msg_len);
    }
    count = received;
    return 0;
}

std::unique_ptr<MslSocket> MslMcastSocketFactory::open(const MslSocketSpec& spec)
{
    auto socket = std::make_unique<MslMcastSocket>(spec);
    // The error code is already set by initialize; the socket is destroyed when the unique_ptr
    // leaves scope.
    if (socket->initialize() != 0)
        return nullptr;
    return socket;
}
