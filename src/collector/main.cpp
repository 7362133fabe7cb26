/*
 * Hands the command line to runCollector and exits with its result.
 */
#include "collector/collector.hpp"

int main(int argc, char** argv) { return nodeagent::collector::runCollector(argc, argv); }
