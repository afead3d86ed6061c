#include "services/cost/e2e/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>
#include <utility>

#include "pkg/testutil/net.h"
#include "pkg/text/hostport.h"

namespace e2e {

namespace {

const std::string* Find(const testutil::Env& env, std::string_view name) {
  for (const auto& [k, v] : env) {
    if (k == name) return &v;
  }
  return nullptr;
}

// `env` with PORT and HEALTHCHECK_PORT added where it lacks them.
testutil::Env WithPorts(testutil::Env env) {
  for (const char* name : {"PORT", "HEALTHCHECK_PORT"}) {
    if (Find(env, name) == nullptr) env.push_back({name, std::to_string(testutil::FreePort())});
  }
  return env;
}

int PortOf(const testutil::Env& env, std::string_view name) {
  const std::string* port = Find(env, name);
  return port == nullptr ? 0 : text::ParsePort(*port).value_or(0);
}

}  // namespace

std::string Request(std::string_view method, std::string_view target, std::string_view extra) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  out.append(extra).append("\r\n");
  return out;
}

bool WaitListening(int port, testutil::Process& service) {
  for (int i = 0; i < 3000; ++i) {
    testutil::HttpClient c(port);
    if (c.ok()) return true;
    if (service.Wait(std::chrono::milliseconds(10))) return false;  // it ended instead
  }
  return false;
}

std::function<bool(std::string_view)> LogLine(std::string level, std::string message) {
  return [head = "{\"level\":\"" + level + "\"", tail = ",\"message\":\"" + message + "\"}"](
             std::string_view line) { return line.starts_with(head) && line.ends_with(tail); };
}

int IndexOf(const std::vector<std::string>& lines,
            const std::function<bool(std::string_view)>& match) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (match(lines[i])) return static_cast<int>(i);
  }
  return -1;
}

Service::Service(testutil::Env env)
    : env_(WithPorts(std::move(env))),
      port_(PortOf(env_, "PORT")),
      health_port_(PortOf(env_, "HEALTHCHECK_PORT")),
      process_(COST_EXECUTABLE, env_) {
  EXPECT_TRUE(process_.started()) << process_.error();
}

bool Service::Ready() {
  if (!process_.started()) return false;
  if (!process_.WaitForLine(kListening + std::to_string(port_))) {
    ADD_FAILURE() << "no listening line for port " << port_;
    return false;
  }
  if (!WaitListening(port_, process_)) {
    ADD_FAILURE() << "the service does not listen on " << port_;
    return false;
  }
  return true;
}

testutil::HttpResponse Service::Do(std::string_view method, std::string_view target) {
  testutil::HttpClient c(port_);
  EXPECT_TRUE(c.ok()) << c.error();
  std::optional<testutil::HttpResponse> res =
      c.RoundTrip(Request(method, target), method == "HEAD");
  EXPECT_TRUE(res.has_value()) << method << " " << target << ": " << c.error();
  return res.value_or(testutil::HttpResponse{});
}

std::optional<std::string> Service::LogLineAfter(std::size_t mark,
                                                 const std::string& pattern) const {
  const std::regex re(pattern);
  for (int i = 0; i < 1000; ++i) {
    const std::vector<std::string> lines = Lines();
    for (size_t j = mark; j < lines.size(); ++j) {
      if (std::regex_match(lines[j], re)) return lines[j];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

}  // namespace e2e
