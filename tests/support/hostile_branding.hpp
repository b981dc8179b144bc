// A branding from a hostile hub, with the texts the user must see instead: controls, bidi
// overrides and isolates, line breaks where one line is shown, texts far too long.
#pragma once

#include <string>

#include "vl_protocol/messages/branding.hpp"

namespace vl_test {

struct HostileBranding {
  vl_protocol::messages::Branding sent;
  vl_protocol::messages::Branding shown;
};

inline HostileBranding hostile_branding() {
  const std::string rlo = "\xe2\x80\xae";  // U+202E, reverses what follows
  const std::string lri = "\xe2\x81\xa6";  // U+2066
  HostileBranding b;
  b.sent.product_name = "Help" + rlo + "exe.txt" + std::string(300, 'p');
  b.sent.company_name = "Evil\x1b[2J\r\nCorp\x07";
  b.sent.primary_color = "#1E3A8A" + lri;
  b.sent.accent_color = "#0EA5A4\n" + std::string(100, 'a');
  b.sent.logo_png = "iVBORw0KGgo=";
  b.sent.support_text = "Call us\r\nat 555" + rlo + "\x7f" + std::string(2000, 't');
  b.sent.support_url = "https://help.example/" + rlo + "gpj.exe\n" + std::string(3000, 'u');

  b.shown.product_name = "Helpexe.txt" + std::string(128 - 11, 'p');
  b.shown.company_name = "Evil[2J Corp";
  b.shown.primary_color = "#1E3A8A";
  b.shown.accent_color = "#0EA5A4 " + std::string(32 - 8, 'a');
  b.shown.logo_png = "iVBORw0KGgo=";
  b.shown.support_text = "Call us\nat 555" + std::string(1000 - 14, 't');
  b.shown.support_url = "https://help.example/gpj.exe " + std::string(2048 - 29, 'u');
  return b;
}

}  // namespace vl_test
