#pragma once
// The one background thread that owns all streaming node I/O: started with the first streaming
// transport and kept for the life of the process.

namespace boost::asio {
class io_context;
}

namespace nodeagent {

boost::asio::io_context& streamIoContext();

// False once the I/O thread has been taken down at process exit: nothing may be posted then.
bool streamIoRunning();

}  // namespace nodeagent
