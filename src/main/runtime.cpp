// Workers run every task; the initial thread only waits for the five service tasks to end.
#include "main/runtime.hpp"

#include "console/process.hpp"
#include "main/ftp_service.hpp"
#include "main/tunnel_task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <sched.h>

#include <array>
#include <atomic>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace ftptunnel {

std::size_t worker_count() noexcept
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    const auto hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

int run_services()
{
    const auto workers = worker_count();
    asio::io_context pool(static_cast<int>(workers));

    constexpr std::array<std::uint16_t, 4> tunnel_ports{2121, 2122, 2123, 2124};
    std::atomic<int> running = tunnel_ports.size() + 1;

    // A task's end, normal or by a fault, is discarded; a fault is reported and ends that task only.
    auto on_end = [&](std::exception_ptr fault) {
        report_fault(fault, "a service task");
        if (--running == 0)
            pool.stop();  // relayed connections still running are cancelled with the pool
    };

    for (auto port : tunnel_ports)
        asio::co_spawn(asio::make_strand(pool), tunnel_task(port), on_end);
    asio::co_spawn(asio::make_strand(pool), FtpService::run(), on_end);

    std::vector<std::thread> threads;
    try {
        threads.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i)
            threads.emplace_back([&pool] { pool.run(); });
    } catch (const std::system_error& e) {
        write_stderr_line(std::string("Failed building the Runtime: ") + e.what());
        exit_process(1);
    }
    for (auto& thread : threads)
        thread.join();
    return 0;
}

}  // namespace ftptunnel
