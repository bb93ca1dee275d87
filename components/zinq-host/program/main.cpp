// zinq-host: the node program.
#include <zinq/host/entry.hpp>

int main(int argc, char** argv) { return zinq::host::host_main(argc, argv); }
