#pragma once
// One connection, from its accept to its close, as Beast's asynchronous servers go: one
// function per step, each with its time limit and an error line naming it ("Connection error in
// header read: ..."); the accept step itself is the server's (server.cpp).
//
//   step                functions                   limit                     error line
//   TLS handshake       doHandshake, onHandshake    handshake timeout         TLS handshake
//   wait for a request  doWait, onWait              read timeout (the first   wait for a request
//                                                   request), idle timeout
//   header block        doReadHeader, onReadHeader  read timeout              header read
//   admission           doAdmit, onAdmit            read timeout, as the      -
//                                                   admission's deadline
//   100 Continue        doContinue, onContinue      write timeout             answer write
//   body                doReadBody, onReadBody      read timeout              body read
//   handler             dispatchRequest             -                         -
//   answer              answer, doWriteAnswer,      write timeout, the wait   answer write
//                       answerInPieces, onPiece     for room in the answer
//                                                   budget included
//   keep-alive          onWrite, then doWait        idle timeout              -
//   close               doClose                     1 s (TLS close_notify)    -
//   linger              doLinger, onLinger          1 s or 64 KiB             -
//
// A request that could not be read gets what can be answered (413, 431, 400: readFailed), then
// the connection ends.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <string>

#include "http/answer_budget.hpp"
#include "http/body_memory.hpp"
#include "http/connection_slots.hpp"
#include "http/log_throttle.hpp"
#include "http/message.hpp"
#include "http/server.hpp"
#include "http/server_counters.hpp"

namespace nodeagent::collector {

// What the connections of one server share; the server owns all of it and outlives them.
struct ConnectionContext {
  const ServerOptions& options;
  const Admission& admission;
  const Handler& handler;
  ServerCounters& counters;
  AnswerBudget& answers;
  BodyMemory& bodies;
  ConnectionSlots& slots;
  LogThrottle& throttle;
  const std::atomic<bool>& stopping;
};

// Serves SOCKET, accepted from CLIENT with its slot taken, on its own strand until it closes:
// over TLS with TLS, else in plain text. The connection enrolls with CONTEXT's slots and leaves
// them as it ends.
void serveConnection(ConnectionContext& context, boost::asio::ip::tcp::socket socket,
                     std::string client, boost::asio::ssl::context* tls);

}  // namespace nodeagent::collector
