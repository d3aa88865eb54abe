// The WebSocket side of the stand-in's runner channel. The HTTP transport reads the upgrade
// request, asks the RunnerHub how to answer it, and hands the connection over here.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>

namespace tovisk::devservice {

class RunnerHub;

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Completes the opening handshake and serves the runner channel: every frame the runner sends goes
// to the hub, and the hub's levers drive the connection.
void accept_runner_channel(boost::asio::ip::tcp::socket socket, UpgradeRequest request,
                           RunnerHub& hub, std::uint64_t connection);

// Keeps the connection open without ever answering the upgrade, until the runner gives up or a
// test drops it. `attempt` (the decision's held_attempt) is published once the connection can be
// dropped.
void hold_runner_upgrade(boost::asio::ip::tcp::socket socket, RunnerHub& hub,
                         std::uint64_t connection, nlohmann::json attempt);

}  // namespace tovisk::devservice
