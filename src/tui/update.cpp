/*
 * Turns each message from the loop into a changed model and the command that the loop runs next.
 * Update tries the known message types one after another and moves the model into the matching
 * handler, which hands it back in a Step. Events and ticks ask for their own kind of wait again
 * and so keep themselves going; a result or a quit key ends the loop, and the other messages ask
 * for nothing.
 */
#include "tui/update.h"

#include <algorithm>
#include <any>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

namespace nozzlefetch::tui {
namespace {

Step onResult(model m, const resultMsg& msg) {
  m.result = Result{msg.Summary, msg.Err};
  m.resultReceived = true;
  // Quit follows on success and failure alike; only the status text tells them apart.
  m.summary = msg.Summary;
  m.status = msg.Err ? "Failed" : "Complete";
  return {std::move(m), Command::Quit};
}

Step onWindowSize(model m, const term::WindowSizeMsg& msg) {
  // No limits here: the screen applies its own.
  m.width = msg.Width;
  m.height = msg.Height;
  return {std::move(m), Command::None};
}

Step onTick(model m, const tickMsg& msg) {
  m.now = msg.at;
  return {std::move(m), Command::Tick};
}

std::string lowerAscii(std::string text) {
  // The parameter is unsigned because std::tolower is undefined for negative values, which a plain
  // char may hold from 0x80 up.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return text;
}

}  // namespace

bool isQuitKey(std::string_view key) {
  const std::string lower = lowerAscii(std::string(key));
  return lower == "q" || lower == "ctrl+c";
}

namespace {

Step onKey(model m, const term::KeyMsg& msg) {
  if (!isQuitKey(msg.Key)) return {std::move(m), Command::None};
  m.status = "Cancelling";
  // A model may carry no cancel function, so it is tested before the call.
  if (m.cancel) m.cancel();
  return {std::move(m), Command::Quit};
}

}  // namespace

Step Update(model m, const term::Msg& msg) {
  // The pointer form of any_cast gives null for another type instead of throwing. It matches the
  // exact type only, so a bare downloader::Event would not be taken for an eventMsg.
  if (const auto* result = std::any_cast<resultMsg>(&msg)) return onResult(std::move(m), *result);
  if (const auto* size = std::any_cast<term::WindowSizeMsg>(&msg)) {
    return onWindowSize(std::move(m), *size);
  }
  if (const auto* event = std::any_cast<eventMsg>(&msg)) return UpdateEvent(std::move(m), *event);
  // The loop stops waiting for events; ticks, keys and the result go on.
  if (std::any_cast<eventsClosedMsg>(&msg) != nullptr) return {std::move(m), Command::None};
  if (const auto* tick = std::any_cast<tickMsg>(&msg)) return onTick(std::move(m), *tick);
  if (const auto* key = std::any_cast<term::KeyMsg>(&msg)) return onKey(std::move(m), *key);
  return {std::move(m), Command::None};
}

Step UpdateEvent(model m, const downloader::Event& event) {
  m.applyEvent(event);
  return {std::move(m), Command::WaitEvent};
}

}  // namespace nozzlefetch::tui
