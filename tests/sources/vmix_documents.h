/*
 * Builds the XML texts that the sources tests and benchmarks feed to the parser, and gives
 * GoogleTest printers for inputs and errors. simulator_document returns one fixed literal.
 * large_document appends a header, one formatted input per index and a fixed tail, so its size
 * grows with count. Each call builds a fresh string and shares nothing. Tests check exact values
 * taken from these texts, such as the simulator document's byte size and the fields of the last
 * large input, so edits here must be matched there.
 */
#pragma once
// vMix state documents shared by the sources tests and benchmarks.

#include <ostream>
#include <string>

#include <fmt/format.h>

#include "sources/vmix_client.h"
#include "sources/vmix_xml.h"

namespace tvm::sources {

// Readable failures in GoogleTest's messages.
inline void PrintTo(const VmixInput& i, std::ostream* os) {
  *os << "{" << i.number << ", \"" << i.title << "\", \"" << i.type << "\", \"" << i.state << "\"}";
}
// Every kind other than kAuthRequired prints as "other", so two different non-auth kinds look
// alike in a failure message.
inline void PrintTo(const VmixError& e, std::ostream* os) {
  *os << (e.kind == VmixErrorKind::kAuthRequired ? "{auth, \"" : "{other, \"") << e.text << "\"}";
}

}  // namespace tvm::sources

namespace tvm::sources::testing {

// What the simulator answers for instance 1 during its first 10 s (1,040 bytes).
inline std::string simulator_document() {
  // The parser test asserts exactly 1040 bytes, and the accented letters and middle dots take
  // several UTF-8 bytes each, so changing one character can change the size. Input 4's title has
  // an escaped ampersand and differs from its element text, which lets tests tell the two apart.
  return "<vmix><version>28.0.0.42</version><edition>4K</edition><preset>C:\\Eventos\\Sala01.vmix</preset>"
         "<inputs>\n"
         "<input key=\"k1\" number=\"1\" type=\"Capture\" title=\"CAM A · Palco\" state=\"Running\" "
         "position=\"0\" duration=\"0\" loop=\"False\">CAM A · Palco</input>\n"
         "<input key=\"k2\" number=\"2\" type=\"Capture\" title=\"CAM B · Plateia\" state=\"Running\">"
         "CAM B · Plateia</input>\n"
         "<input key=\"k3\" number=\"3\" type=\"SRT\" title=\"SRT Remoto\" state=\"Running\">SRT "
         "Remoto</input>\n"
         "<input key=\"k4\" number=\"4\" type=\"PowerPoint\" title=\"Slides &amp; Vinhetas\" "
         "state=\"Paused\">"
         "Slides</input></inputs>\n"
         "<overlays><overlay number=\"1\"/></overlays><preview>2</preview><active>1</active>"
         "<fadeToBlack>False</fadeToBlack>\n"
         "<recording duration=\"0\" filename1=\"C:\\Gravacoes\\sala01.mp4\">True</recording>"
         "<external>False</external>\n"
         "<streaming channel1=\"False\" channel2=\"False\">False</streaming><playList>False</playList>"
         "<multiCorder>True</multiCorder><fullscreen>False</fullscreen>\n"
         "<audio><master volume=\"100\" muted=\"False\" meterF1=\"0.4375\" meterF2=\"0.2500\" "
         "headphonesVolume=\"74\"/></audio></vmix>";
}

// A production-sized document: `count` inputs, each with the attributes and
// children a real instance writes (overlays, title fields, audio busses),
// about 150 KB for 200 inputs.
inline std::string large_document(int count = 200) {
  // The XML declaration and the CRLF come before the root, so the parser has to pass over them.
  std::string d =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<vmix><version>28.0.0.42</version>"
      "<edition>4K</edition><preset>C:\\Eventos\\Congresso\\Sala Principal.vmix</preset><inputs>";
  // Numbers start at 1, so each input's number equals its index; a count of zero or less leaves
  // the inputs element empty.
  for (int i = 1; i <= count; ++i) {
    // The type cycles with i % 3 and every fifth input is Paused. For i = 200, 200 % 3 = 2 gives
    // Video and 200 % 5 = 0 gives Paused, which the parser test expects. The meters stay under
    // 10000 and {:04} pads them, so i = 1 gives 0.0037 and 0.0091.
    d += fmt::format(
        "<input key=\"{:08x}-4d1c-9f2a-7b3e{:08x}\" number=\"{}\" type=\"{}\" title=\"Entrada {} &amp; "
        "Câmera · Palco\" shortTitle=\"Entrada {}\" state=\"{}\" position=\"0\" duration=\"{}\" "
        "loop=\"False\" "
        "muted=\"False\" volume=\"100\" balance=\"0\" solo=\"False\" audiobusses=\"M\" meterF1=\"0.{:04}\" "
        "meterF2=\"0.{:04}\" gainDb=\"0\">Entrada {}"
        "<overlay index=\"0\" key=\"{:08x}\"/>"
        "<text index=\"0\" name=\"Headline.Text\">Palestrante &lt;{}&gt;</text>"
        "<text index=\"1\" name=\"Subtitle.Text\">Tema da sessão {} · Auditório principal</text>"
        "<image index=\"2\" name=\"Logo.Source\">C:\\Eventos\\logos\\logo{}.png</image>"
        "<image index=\"3\" name=\"Background.Source\">C:\\Eventos\\fundos\\fundo{}.jpg</image>"
        "<position panX=\"0\" panY=\"0\" zoomX=\"1\" zoomY=\"1\"/></input>\r\n",
        i * 2654435761u, i, i, i % 3 == 0 ? "Capture" : (i % 3 == 1 ? "GT" : "Video"), i, i,
        i % 5 == 0 ? "Paused" : "Running", i * 1000, i * 37 % 10000, i * 91 % 10000, i, i * 40503u, i, i, i,
        i);
  }
  d += "</inputs><overlays>";
  for (int k = 1; k <= 8; ++k) d += fmt::format("<overlay number=\"{}\"/>", k);
  // The mix element holds its own preview and active one level deeper, and the parser must pass
  // over them so that the root's 2 and 1 hold. The streaming element has three channel attributes,
  // matching the size the test checks.
  d += "</overlays><preview>2</preview><active>1</active><fadeToBlack>False</fadeToBlack>"
       "<transitions><transition number=\"1\" effect=\"Fade\" duration=\"500\"/>"
       "<transition number=\"2\" effect=\"Merge\" duration=\"1000\"/></transitions>"
       "<recording duration=\"5123\" filename1=\"D:\\Gravacoes\\sala01 - 2024.mp4\" "
       "filename2=\"E:\\Backup\\sala01.mp4\">True</recording><external>False</external>"
       "<streaming channel1=\"True\" channel2=\"False\" channel3=\"False\">True</streaming>"
       "<playList>False</playList><multiCorder>True</multiCorder><fullscreen>False</fullscreen>"
       "<mix number=\"2\"><preview>3</preview><active>4</active></mix>"
       "<audio><master volume=\"100\" muted=\"False\" meterF1=\"0.4375\" meterF2=\"0.2500\" "
       "headphonesVolume=\"74\"/><busA volume=\"100\" muted=\"False\" meterF1=\"0\" meterF2=\"0\" "
       "solo=\"False\" sendToMaster=\"False\"/></audio><dynamic><input1></input1><value1>x</value1></dynamic>"
       "</vmix>\r\n";
  return d;
}

}  // namespace tvm::sources::testing
