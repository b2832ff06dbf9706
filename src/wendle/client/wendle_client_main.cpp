/*
 * Passes the command line to run and returns its result as the exit status.
 */
#include "wendle/client/entry.hpp"

int main(int argc, char** argv) { return wendle::client::run(argc, argv); }
