#pragma once
// The program's entry point: start-up, then the report cycle for ever.

namespace nodeagent {

[[noreturn]] void runAgent(int argc, char** argv);

}  // namespace nodeagent
