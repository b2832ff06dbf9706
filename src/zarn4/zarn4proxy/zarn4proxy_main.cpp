#include "zarn4/zarn4proxy/zarn4proxy.hpp"

int main(int argc, char** argv) { zarn4::zarn4proxy::Main(argc, argv); }
