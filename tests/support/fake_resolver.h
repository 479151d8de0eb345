// A resolver with fixed answers, so tests can give a name any address while nothing asks the
// system's DNS: a name it was not given fails.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "httpclient/dial.h"

namespace tessarune::testing {

class FakeResolver final : public httpclient::Resolver {
 public:
  // Make with make_shared; answers are set before the first request.
  static std::shared_ptr<FakeResolver> with(std::string host, std::vector<std::string> addresses) {
    auto r = std::make_shared<FakeResolver>();
    r->map(std::move(host), std::move(addresses));
    return r;
  }
  FakeResolver& map(std::string host, std::vector<std::string> addresses) {
    std::vector<httpclient::IpAddress> ips;
    for (const auto& a : addresses) ips.push_back(httpclient::IpAddress::parse(a).value());
    answers_[std::move(host)] = std::move(ips);
    return *this;
  }

  Result<std::vector<httpclient::IpAddress>> resolve(const Context&, const std::string& host) const override {
    std::lock_guard lock(mu_);
    asked_.push_back(host);
    const auto it = answers_.find(host);
    if (it == answers_.end()) return failf("no such host {}", text::quote(host));
    return it->second;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::map<std::string, std::vector<httpclient::IpAddress>> answers_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> asked_;
};

}  // namespace tessarune::testing
