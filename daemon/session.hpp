// SPDX-License-Identifier: MIT
// What every streaming transport's client shares: attaching to the hub,
// the read loop that pauses while the client's answers are backlogged and
// resumes once they drain, the timing of a half-sent request, and closing.
// A transport adds only its framing: how a read starts, what arrives, how
// a batch is written and how its socket closes.
#ifndef KIRVANED_SESSION_HPP
#define KIRVANED_SESSION_HPP

#include "hub.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace kirvaned {

// Small send buffers: a client that reads slowly sees recent positions, not
// seconds of old ones queued in the kernel.
constexpr int ClientSendBufferBytes = 16 * 1024;

class Session : public Client {
public:
    // Attaches to the hub, then reads. A client refused is told why by the
    // hub, and closed once that is out.
    void Start();
    void Close() override;

protected:
    Session(Hub& hub, boost::asio::any_io_executor executor, Transport transport, std::string address, std::string peer,
            bool needsToken);

    // Hands the first whole request already read to the hub; false when
    // none is here yet.
    virtual bool TakeRequest() { return false; }
    // Whether part of a request is held, waiting for its end.
    virtual bool Partial() const { return false; }
    // Starts one read, whose completion calls ReadDone.
    virtual void ReadSome() = 0;
    // What one read brought.
    virtual void Received(std::size_t length) = 0;
    // Before a read's failure closes the client.
    virtual void ReadFailed(const boost::system::error_code&) {}
    virtual void Shut() = 0;

    void ReadDone(const boost::system::error_code& error, std::size_t length);
    std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }

    Hub& hub_;

private:
    // Whole requests already read go first; then more is read, unless the
    // client's output is backlogged.
    void Read();
    void ResumeReading() override;
    void CloseSoon() override;

    const boost::asio::any_io_executor executor_;
    bool reading_ = false;
    bool paused_ = false;
};

}  // namespace kirvaned

#endif
