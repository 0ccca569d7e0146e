// ftptunnel: an FTP server on port 2121 and four tunnels that publish ports 2121-2124 through a tunnel server.
#include "console/cli.hpp"
#include "main/runtime.hpp"
#include "tunneled/shared/descriptor_limit.hpp"

#include <csignal>

int main(int argc, char** argv)
{
    // A peer that vanishes must give a write error on that connection, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    ftptunnel::raise_descriptor_limit();
    ftptunnel::set_process_arguments(argc, argv);
    return ftptunnel::run_services();
}
