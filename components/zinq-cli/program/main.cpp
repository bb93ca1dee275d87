// zinq: the command-line client.
#include <zinq/cli/program.hpp>

int main(int argc, char** argv) { return zinq::cli::zinq_main(argc, argv); }
