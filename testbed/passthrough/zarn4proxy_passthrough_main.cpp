// zarn4proxy with the test transport added.
#include "testbed/passthrough/passthrough.hpp"
#include "zarn4/zarn4proxy/zarn4proxy.hpp"

int main(int argc, char** argv) { zarn4::zarn4proxy::Main(argc, argv, testbed::passthrough::registerAll); }
