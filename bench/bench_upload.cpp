// upload_file against `curl -T`: the same 1 GiB file, the same loopback
// server (plain HTTP, then HTTPS with a test CA), several alternating runs.
// Prints the throughput ratio (ours / curl's, the CPU gate's fixed 0.2 s
// sample left out of ours) and the peak resident memory of this process,
// which does the uploading.
//
//   bench_upload [size_mib=1024] [runs=3]
// The file goes to $TMPDIR (or /tmp) and is removed afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "drives/s3_upload.h"
#include "platform/cpu_usage_linux.h"
#include "platform/process.h"
#include "support/https_server.h"
#include "support/test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using tyndle::test::ServerConnection;
using tyndle::test::TestHttpServer;

// Scans /proc/self/status for the line that starts with the key and a colon, and answers the
// number after it as the file writes it (kB); -1 when no line matches. For "VmHWM:   20480 kB",
// atol skips the spaces and stops at " kB", giving 20480.
long vm_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(f, line))
    if (line.rfind(k, 0) == 0) return std::atol(line.c_str() + k.size());
  return -1;
}

// Writes the file in blocks of 1 MiB, the last one cut to what is left: 1 GiB is 1024 full blocks,
// and 1.5 MiB is one full block and one of 512 KiB. Throws when the file cannot be created or a
// write comes back short.
void write_file(const std::string& path, unsigned long long size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) & 0xff);
  for (unsigned long long done = 0; done < size; done += block.size()) {
    const size_t n = static_cast<size_t>(std::min<unsigned long long>(block.size(), size - done));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) throw std::runtime_error("short write");
    // Changing the first byte after each write makes every block differ from the one before it.
    block[0]++;
  }
  ::close(fd);
}

// Reads each request whole, drops its body, answers 200.
TestHttpServer::Handler sink(std::atomic<unsigned long long>& received) {
  // The handler holds `received` by reference, so the counter must outlive the server. In main
  // each counter is declared before its server in the same scope, so it is destroyed after the
  // server.
  return [&received](ServerConnection& conn) {
    tyndle::test::RecordedRequest req;
    if (!conn.read_head(req)) return;
    // A client that sends "Expect: 100-continue" holds back the body until this reply comes.
    if (auto expect = req.header("Expect"); expect && *expect == "100-continue")
      conn.write_all("HTTP/1.1 100 Continue\r\n\r\n");
    // A request with no Content-Length counts as having no body. The running total is what
    // run_case compares with the file size.
    received += conn.discard_body(static_cast<size_t>(req.content_length().value_or(0)));
    conn.send_response(200, "OK");
  };
}

// Answers the upper middle value for an even count: {1, 2, 3, 4} gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void run_case(const char* label, const std::string& file, unsigned long long size, int runs, TestHttpServer& server,
              std::atomic<unsigned long long>& received, const std::string& url,
              const std::vector<std::string>& curl_tls_args, tyndle::UploadDeps deps) {
  std::vector<double> ours, curls, curl_walls;
  tyndle::Event cancel;
  double gate_seconds = 0;
  // Wraps the CPU sample so that it records how long the sample took. Only the last call's
  // duration is kept, and it is subtracted from each of our runs.
  deps.cpu_percent = [&gate_seconds](std::chrono::milliseconds interval) {
    const auto t0 = Clock::now();
    const double pct = tyndle::system_cpu_percent(interval);
    gate_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return pct;
  };
  const std::string root = file.substr(0, file.rfind('/'));
  for (int i = 0; i < runs; ++i) {
    // curl -T, told (like ours) not to wait for "100 Continue"
    std::vector<std::string> argv{"curl", "-sS",     "-o", "/dev/null", "-w", "%{time_total} %{http_code}",
                                  "-H",   "Expect:", "-T", file,        url};
    // The TLS options go in just before the last element, so the URL stays the final argument.
    argv.insert(argv.end() - 1, curl_tls_args.begin(), curl_tls_args.end());
    received = 0;
    const auto c0 = Clock::now();
    const auto r = tyndle::run_process(argv, {});
    curl_walls.push_back(std::chrono::duration<double>(Clock::now() - c0).count());
    // A curl run counts only if it exits with 0, its -w output ("time code") holds " 200", and the
    // server took exactly `size` bytes.
    if (r.exit_code != 0 || r.out.find(" 200") == std::string::npos || received != size)
      throw std::runtime_error("curl run failed: " + r.err + r.out);
    // atof reads only the leading time_total field, curl's own seconds, and stops at the space
    // before the status code.
    curls.push_back(std::atof(r.out.c_str()));

    received = 0;
    const auto t0 = Clock::now();
    const auto res = tyndle::upload_file(file, url, cancel, 100, std::vector<std::string>{root}, deps);
    const double total = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!res.ok || received != size) throw std::runtime_error("upload failed: " + res.reason.value_or(""));
    // Our time minus the gate's sample, e.g. 1.80 s total with a 0.20 s sample counts as 1.60 s.
    ours.push_back(total - gate_seconds);
  }
  (void)server;
  const double mib = static_cast<double>(size) / (1 << 20);
  const double ours_s = median(ours), curl_s = median(curls), curl_wall = median(curl_walls);
  std::printf(
      "%-6s curl -T: %7.3f s (%7.1f MiB/s; wall %.3f s)   upload_file: %7.3f s (%7.1f MiB/s, gate %.3f s left out)\n",
      label, curl_s, mib / curl_s, curl_wall, ours_s, mib / ours_s, gate_seconds);
  // A ratio above 1 means upload_file was faster: curl 2.0 s against ours 1.6 s gives 1.25.
  std::printf("%-6s throughput ratio upload_file / curl = %.3f  (against curl's wall time: %.3f)\n", label,
              curl_s / ours_s, curl_wall / ours_s);
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long long size_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // Converts MiB to bytes: the default of 1024 gives 1073741824.
  const unsigned long long size = size_mib << 20;
  tyndle::test::TempDir tmp;
  const std::string file = tmp / "upload.bin";
  write_file(file, size);
  std::printf("file: %llu MiB; %d alternating runs each, medians\n", size_mib, runs);
  // The high-water mark is taken after the file was written, so the uploads' own peak can be set
  // against it.
  const long hwm_before = vm_kib("VmHWM");

  try {
    // A benchmark counts as installed; plain HTTP runs on the program's own
    // context, here the bundle the build stages.
    tyndle::load_ssl_context(tyndle::test::staged_ca_bundle());
    {
      std::atomic<unsigned long long> received{0};
      TestHttpServer server(sink(received));
      tyndle::UploadDeps deps;
      deps.tls = nullptr;
      run_case("http", file, size, runs, server, received, server.url("/bucket/upload.bin?sig=x"), {}, deps);
    }
    {
      const std::string pki_dir = tmp / "pki";
      tyndle::test::make_dirs(pki_dir);
      const auto pki = tyndle::test::TestPki::create(pki_dir);
      std::atomic<unsigned long long> received{0};
      TestHttpServer server(sink(received), {tyndle::test::TlsFiles{pki.server_cert, pki.server_key}, 0});
      tyndle::UploadDeps deps;
      // The client trusts the same test CA that curl is given with --cacert, so both check the
      // server against one certificate.
      deps.tls = tyndle::TlsClientContext::from_file(pki.ca_cert);
      run_case("https", file, size, runs, server, received, server.url("/bucket/upload.bin?sig=x"),
               {"--cacert", pki.ca_cert}, deps);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_upload: %s\n", e.what());
    return 1;
  }
  std::printf("peak resident memory of this process: %.1f MiB (%.1f MiB before the uploads)\n",
              vm_kib("VmHWM") / 1024.0, hwm_before / 1024.0);
  return 0;
}
