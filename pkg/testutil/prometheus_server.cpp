/*
 * Runs a real Prometheus as a child process with a generated configuration and asks it questions
 * over its HTTP API. The constructor writes the configuration, starts the program and polls it
 * until it is ready; a null process_ afterwards means that failed. Queries go down from WaitFor
 * through Query to Get, each returning an absent value on failure with the reason in error_, which
 * later failures overwrite. The promtool check stands apart and works through files in a temporary
 * folder of its own.
 */
#include "pkg/testutil/prometheus_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pkg/testutil/http_client.h"
#include "pkg/testutil/net.h"

namespace testutil {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// `name` found on PATH (posix_spawn wants a path), or "" when it is not there.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr && *path != '\0' ? path : "/usr/bin:/bin");
  // An empty entry in PATH means the current folder, hence the ".".
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path p = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

std::string MakeTempDir(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable buffer that ends in a zero
  // byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) return "";
  return buf.data();
}

// Unix time, to be compared with the timestamps Prometheus gives, which a steady clock could not
// be.
double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    // As a plain char, a byte above 0x7F may be negative, which is outside what isalnum accepts
    // and would index kHex wrongly.
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      // High half first: '=' is 0x3D and becomes "%3D".
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

PrometheusServer::PrometheusServer(std::string target, std::chrono::milliseconds interval) {
  const std::string program = FindProgram("prometheus");
  if (program.empty()) {
    ADD_FAILURE() << "prometheus is not installed (Debian package prometheus)";
    return;
  }
  dir_ = MakeTempDir("cost-prometheus");
  if (dir_.empty()) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  const std::string every = std::to_string(interval.count()) + "ms";
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // Prometheus reads it. The default interval of one second is written as "1000ms".
  std::ofstream(dir_ + "/prometheus.yml") << "global:\n"
                                          << "  scrape_interval: " << every << "\n"
                                          << "  scrape_timeout: " << every << "\n"
                                          << "  evaluation_interval: " << every << "\n"
                                          << "scrape_configs:\n"
                                          << "  - job_name: cost\n"
                                          << "    static_configs:\n"
                                          << "      - targets: ['" << target << "']\n";
  port_ = FreePort();
  process_ = std::make_unique<Process>(
      program, Env{{"HOME", dir_}},
      std::vector<std::string>{
          "--config.file=" + dir_ + "/prometheus.yml", "--storage.tsdb.path=" + dir_ + "/data",
          "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=error"});
  if (!process_->started()) {
    ADD_FAILURE() << "cannot start prometheus: " << process_->error();
    process_.reset();
    return;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    if (Get("/-/ready")) return;
    // Wait doubles as the pause between two tries: it gives nothing after 100 ms while the process
    // runs, and a status as soon as it has ended, which saves sitting out the 30 seconds.
    if (process_->Wait(std::chrono::milliseconds(100))) break;  // it exited
  }
  ADD_FAILURE() << "prometheus did not become ready on port " << port_ << ": " << error_;
  // Kills the process if it still runs and makes ok() false. The folder stays until the
  // destructor.
  process_.reset();
}

PrometheusServer::~PrometheusServer() {
  if (process_) {
    process_->Signal(SIGTERM);
    process_->Wait(std::chrono::seconds(10));
    // This has to come before the folder is removed, so that the process no longer writes into it.
    process_.reset();  // kills it if it would not stop
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::optional<std::string> PrometheusServer::Get(const std::string& path_and_query) {
  HttpClient c(port_, std::chrono::seconds(10));
  if (!c.ok()) {
    error_ = "connect: " + c.error();
    return std::nullopt;
  }
  // Each call opens a connection of its own and asks the server to close it after the answer.
  auto res = c.RoundTrip("GET " + path_and_query +
                         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  if (!res) {
    error_ = "GET " + path_and_query + ": " + c.error();
    return std::nullopt;
  }
  if (res->status != 200) {
    error_ = "GET " + path_and_query + ": status " + std::to_string(res->status) + ": " + res->body;
    return std::nullopt;
  }
  return std::move(res->body);
}

std::optional<std::vector<PromSample>> PrometheusServer::Query(std::string_view promql) {
  auto body = Get("/api/v1/query?query=" + QueryEscape(promql));
  if (!body) return std::nullopt;
  // The last argument turns exceptions off: text that is not JSON gives a discarded value, tested
  // next.
  const nlohmann::json doc = nlohmann::json::parse(*body, nullptr, false);
  // The order matters: doc is const, and [] on a missing key of a const object is undefined, so
  // contains("data") has to come before doc["data"].
  if (doc.is_discarded() || doc.value("status", "") != "success" || !doc.contains("data") ||
      doc["data"].value("resultType", "") != "vector") {
    error_ = "query " + std::string(promql) + ": unexpected answer " + *body;
    return std::nullopt;
  }
  std::vector<PromSample> out;
  for (const auto& r : doc["data"]["result"]) {
    PromSample s;
    for (const auto& [k, v] : r["metric"].items()) s.labels[k] = v.get<std::string>();
    s.timestamp = r["value"][0].get<double>();
    // A sample is a pair of time and value, with the value as a string, since JSON has no number
    // for NaN or infinity; strtod reads "NaN" and "+Inf" too.
    s.value = std::strtod(r["value"][1].get<std::string>().c_str(), nullptr);
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::vector<PromSample>> PrometheusServer::WaitFor(
    std::string_view promql, const Accept& accept, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string last = "no answer";
  for (;;) {
    // The deadline is checked after the query, so even a timeout of zero gets one evaluation. A
    // failed query is retried like a result that was not accepted.
    if (auto v = Query(promql)) {
      if (accept(*v)) return v;
      std::ostringstream shown;
      shown << v->size() << " samples:";
      for (const PromSample& s : *v) {
        shown << " {";
        for (const auto& [k, val] : s.labels) shown << k << "=" << val << ",";
        shown << "} " << s.value << ";";
      }
      last = shown.str();
    } else {
      last = error_;
    }
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Replaces what the last Query left in error_, which is already part of `last` if that query
  // failed.
  error_ = "waiting for " + std::string(promql) + ": last result " + last;
  return std::nullopt;
}

bool PrometheusServer::WaitForNextScrape(std::chrono::milliseconds timeout) {
  // A scrape's samples are stored together once it ends, stamped with its start time.
  const double since = WallSeconds();
  // The sample's value, not its own timestamp field, holds the scrape time. If the call comes at
  // 100.4, a scrape stamped 100.0 is refused and one stamped 101.0 accepted. Only the first sample
  // is looked at, which is enough for the single configured target.
  return WaitFor(
             "timestamp(up)",
             [since](const std::vector<PromSample>& v) { return !v.empty() && v[0].value > since; },
             timeout)
      .has_value();
}

PrometheusServer::Accept PrometheusServer::AnyEquals(double value) {
  return [value](const std::vector<PromSample>& v) {
    for (const PromSample& s : v) {
      // An exact comparison, so NaN matches nothing, not even another NaN.
      if (s.value == value) return true;
    }
    return false;
  };
}

PrometheusServer::Accept PrometheusServer::One(std::function<bool(double)> pred) {
  return [pred = std::move(pred)](const std::vector<PromSample>& v) {
    // The size is tested first: an empty vector has no v[0], and two or more series are refused
    // whatever their values.
    return v.size() == 1 && pred(v[0].value);
  };
}

std::string PromtoolCheckMetrics(std::string_view exposition) {
  const std::string program = FindProgram("promtool");
  if (program.empty()) return "promtool is not installed (Debian package prometheus)";
  const std::string dir = MakeTempDir("cost-promtool");
  if (dir.empty()) return std::string("mkdtemp: ") + std::strerror(errno);
  const std::string in = dir + "/scrape.txt", out = dir + "/promtool.txt";
  // This temporary stream too is closed at the end of the statement, so promtool finds the whole
  // text.
  std::ofstream(in, std::ios::binary).write(exposition.data(), std::streamsize(exposition.size()));
  // 2>&1 comes after the redirection to the file, so that errors land there as well.
  const std::string cmd = "'" + program + "' check metrics <'" + in + "' >'" + out + "' 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream result(out);
  std::string printed((std::istreambuf_iterator<char>(result)), {});
  std::error_code ec;
  fs::remove_all(dir, ec);
  // system() returns a status in waitpid's form. An end by other means than an exit is shown as
  // -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    printed += "(promtool exit status " +
               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
  }
  return printed;
}

}  // namespace testutil
