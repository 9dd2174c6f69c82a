/*
 * Plays the card's end of a virtual serial line and records what the computer does on it. The
 * port's callbacks store bytes, DTR and connection state under one lock and wake the waiting
 * methods, which sleep on a shared condition until their state is reached or time runs out.
 * Sending and line changes go straight to the port.
 */
#include "linepeer.h"

#include <chrono>
#include <cstdlib>
#include <string>

#include "port.h"

namespace vzt {

namespace {
// The root is read when a peer is constructed, so a TempRoot must exist before it. Without a root
// the path starts at "/".
std::string RootOf(const std::string& relative)
{
    const char* root = std::getenv("VYRZIDI_ROOT");
    std::string base = root && *root ? root : "";
    return base + "/" + relative;
}
} // namespace

LinePeer::LinePeer(int number)
{
    vz::card::LinePort::Callbacks cb;
    cb.onData = [this](const uint8_t* bytes, size_t count, int64_t) {
        std::lock_guard<std::mutex> g(lock_);
        bytes_.append(reinterpret_cast<const char*>(bytes), count);
        changed_.notify_all();
    };
    cb.onLines = [this](uint8_t lines, bool, int64_t) {
        std::lock_guard<std::mutex> g(lock_);
        dtr_ = (lines & vz::card::kLineDtr) != 0;
        changed_.notify_all();
    };
    cb.onConnection = [this](bool connected) {
        std::lock_guard<std::mutex> g(lock_);
        connected_ = connected;
        changed_.notify_all();
    };
    std::string name = "com" + std::to_string(number);
    port_ = std::make_unique<vz::card::LinePort>(name, cb);
    std::string error;
    started_ = port_->Start(RootOf("run/vzt/" + name + ".sock"), RootOf("dev/" + name), &error);
}

LinePeer::~LinePeer()
{
    // port_ is declared first and so destroyed last, after the lock and buffer its callbacks use;
    // it is stopped while they still exist.
    if (port_)
        port_->Stop();
}

std::string LinePeer::WaitBytes(std::size_t count, unsigned timeoutMs)
{
    std::unique_lock<std::mutex> g(lock_);
    // After a timeout the result is shorter than COUNT.
    changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return bytes_.size() >= count; });
    return bytes_;
}

std::string LinePeer::Take()
{
    std::lock_guard<std::mutex> g(lock_);
    std::string out;
    out.swap(bytes_);
    return out;
}

bool LinePeer::WaitConnected(bool connected, unsigned timeoutMs)
{
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return connected_ == connected; });
}

bool LinePeer::Dtr()
{
    std::lock_guard<std::mutex> g(lock_);
    return dtr_;
}

bool LinePeer::WaitDtr(bool level, unsigned timeoutMs)
{
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return dtr_ == level; });
}

void LinePeer::Send(const std::string& bytes) { port_->Write(bytes); }

void LinePeer::SetLines(bool dtr, bool rts)
{
    port_->SetLines(static_cast<uint8_t>((dtr ? vz::card::kLineDtr : 0) | (rts ? vz::card::kLineRts : 0)));
}

} // namespace vzt
