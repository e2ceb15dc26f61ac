/*
 * Reads and writes whole files in binary, and narrows the process's file-size limit or one
 * thread's capabilities while a test step runs.
 */
#include "support/files.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace kestrova_test {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // A bare file name has an empty parent, so there is no folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

FileSizeLimit::FileSizeLimit(std::size_t bytes) {
  ::getrlimit(RLIMIT_FSIZE, &saved_);
  // Ignored before the limit drops, since SIGXFSZ ends the process by default.
  previous_ = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved_;
  // Only the soft limit drops; the hard one stays, so the destructor may raise it again without
  // privileges.
  small.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &small);
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &saved_);
  std::signal(SIGXFSZ, previous_);
}

void run_bound_by_permissions(const std::function<void()>& step) {
  std::thread bound([&] {
    // Capabilities belong to each thread; the raw calls change only this one's.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    // A failed assertion leaves the lambda here, so step does not run with its rights unchanged.
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    step();
  });
  bound.join();
}

}  // namespace kestrova_test
