#pragma once
// The one background thread that owns all streaming node I/O: started with the first streaming
// transport and kept for the life of the process.

#include <exception>
#include <functional>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace nodeagent {

boost::asio::io_context& streamIoContext();

// False once the I/O thread has been taken down at process exit: nothing may be posted then.
bool streamIoRunning();

// Hands WORK to the I/O thread from any other thread, also one that may outlive it (a name lookup
// left behind): once the I/O thread has been taken down, or before it was ever started, WORK is
// dropped and the answer is false.
bool postToStreamIo(std::function<void()> work);

// The I/O thread's exception boundary: every coroutine spawned on it ends in a completion handler
// that passes its exception here, and so does the thread's run loop. Only allocation failures
// get this far; each one is logged with WHERE it ended, and the thread goes on with the rest.
void logEscapedException(std::exception_ptr failure, std::string_view where);

}  // namespace nodeagent
