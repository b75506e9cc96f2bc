#include "platform/terminal_renderer.h"

namespace mx::platform {

std::string ComposeFrame(const ScreenImage&, const ScreenImage&, bool, int, int) {
  return {};
}
std::string SgrForAttribute(std::uint8_t) {
  return {};
}
std::string ComposeFarewell(const ScreenImage&, int) {
  return {};
}

TerminalRenderer::TerminalRenderer(int fd, std::function<void(ScreenImage&)> snapshot)
    : fd_(fd), snapshot_(std::move(snapshot)) {}
TerminalRenderer::~TerminalRenderer() {
  Finish();
}
void TerminalRenderer::Changed() {}
void TerminalRenderer::DrawNow() {}
void TerminalRenderer::Bell() {}
void TerminalRenderer::Finish() {}

}  // namespace mx::platform
