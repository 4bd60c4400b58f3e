// Discovery of the agent's own address.
//
// `ip` is the agent's identity towards the back end. `InitLocalIp` takes it
// from the SSH daemon's ListenAddress when that is a private address, else
// from the local end of a TCP connection to a ZooKeeper server of `zk`, and
// ends the process when neither yields one. It blocks for as long as the
// attempts take (up to ten attempts of 10 s plus 6 s pauses per server; the
// pauses go through common::SleepFor). Call it from one task at a time; it
// takes the record's lock only to read `zk` and to write `ip`.
//
// The address helpers are pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent::config {

// Sets `ip`, or ends the process with status 1. `flag` is true at start-up
// (the success line goes to standard error) and false for the delayed
// resolution (it goes to the process logger).
void InitLocalIp(bool flag);

// True when `ip` holds four groups of one to three digits joined by dots
// somewhere: start-up then takes it as configured, and a reload keeps the
// file's value; otherwise the address is resolved (start-up) or the current
// one kept (reload).
bool ConfiguredAddress(const std::string& ip);

// The first "ListenAddress <addr>" line of the sshd configuration whose
// address checkAddr accepts; nothing when there is none or the file cannot
// be read (that is logged).
std::optional<std::string> getSSHAddr();

// True when addr is an IPv4 or IPv6 address in text form (no port, no name,
// not 0.0.0.0 or ::) that isPriviteIP accepts.
bool checkAddr(const std::string& addr);

// A parsed address: 4 bytes for dotted IPv4 text, 16 for IPv6 text.
struct IP {
  std::array<uint8_t, 16> bytes{};
  size_t len = 0;
};
std::optional<IP> ParseIP(std::string_view text);

// True for addresses in 10/8, 172.16/12 and 192.168/16, also in IPv4-mapped
// IPv6 form; false for loopback and link-local addresses and every other one.
bool isPriviteIP(const IP& ip);

// The sshd configuration read by getSSHAddr; empty restores
// HostPath("/etc/ssh/sshd_config").
void SetSshdConfigPathForTest(std::string path);
std::string SshdConfigPath();

}  // namespace agent::config
