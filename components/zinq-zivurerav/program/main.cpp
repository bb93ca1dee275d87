// zinq-zivurerav: the custody service program.
#include "zinq/zivurerav_service/program.hpp"

int main(int argc, char** argv) { return zinq::zivurerav_service::zivurerav_main(argc, argv); }
