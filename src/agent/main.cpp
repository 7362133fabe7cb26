#include "agent/driver.hpp"

int main(int argc, char** argv) { nodeagent::runAgent(argc, argv); }
