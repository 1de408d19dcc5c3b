#include "sources/vmix_xml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "sources/vmix_documents.h"

namespace tvm::sources {
namespace {

VmixState parsed(std::string_view text) {
  auto r = parse_vmix_xml(text);
  EXPECT_TRUE(r.ok()) << text << "\n -> " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : VmixState{};
}

std::string failure(std::string_view text) {
  auto r = parse_vmix_xml(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error();
}

TEST(VmixXml, SimulatorDocument) {
  const std::string doc = testing::simulator_document();
  ASSERT_EQ(doc.size(), 1040u);
  const VmixState s = parsed(doc);
  EXPECT_EQ(s.version, "28.0.0.42");
  EXPECT_EQ(s.edition, "4K");
  EXPECT_EQ(s.preset, "C:\\Eventos\\Sala01.vmix");
  const std::vector<VmixInput> inputs{{1, "CAM A · Palco", "Capture", "Running"},
                                      {2, "CAM B · Plateia", "Capture", "Running"},
                                      {3, "SRT Remoto", "SRT", "Running"},
                                      {4, "Slides & Vinhetas", "PowerPoint", "Paused"}};
  EXPECT_EQ(s.inputs, inputs);
  EXPECT_EQ(s.active, 1u);
  EXPECT_EQ(s.preview, 2u);
  EXPECT_EQ(s.recording, true);
  EXPECT_EQ(s.multiCorder, true);
  EXPECT_EQ(s.streaming, false);
  EXPECT_EQ(s.external, false);
  EXPECT_EQ(s.recordingAttrs, (XmlAttributes{{"duration", "0"}, {"filename1", "C:\\Gravacoes\\sala01.mp4"}}));
  EXPECT_EQ(s.streamingAttrs, (XmlAttributes{{"channel1", "False"}, {"channel2", "False"}}));
  EXPECT_EQ(s.master, (VmixMaster{100.0, false, 0.4375, 0.25}));
  EXPECT_EQ(s.latencyMs, 0u);
}

TEST(VmixXml, LargeDocument) {
  const VmixState s = parsed(testing::large_document(200));
  ASSERT_EQ(s.inputs.size(), 200u);
  EXPECT_EQ(s.inputs[199], (VmixInput{200, "Entrada 200 & Câmera · Palco", "Video", "Paused"}));
  EXPECT_EQ(s.active, 1u);  // the one inside <mix> is deeper and passed over
  EXPECT_EQ(s.preview, 2u);
  EXPECT_EQ(s.streamingAttrs.size(), 3u);
}

TEST(VmixXml, Failures) {
  struct Case {
    std::string_view text;
    std::string_view error;  // exact, or the prefix when it ends with "..."
  };
  const Case cases[] = {
      {"", "resposta vazia ou não é XML do vMix"},
      {"  \n\t ", "resposta vazia ou não é XML do vMix"},
      {"<?xml version=\"1.0\"?>\n<!-- nada -->\n", "resposta vazia ou não é XML do vMix"},
      {"\xEF\xBB\xBF", "resposta vazia ou não é XML do vMix"},
      {"texto solto", "resposta vazia ou não é XML do vMix"},
      {"<!DOCTYPE html>\n<html><body>erro</body></html>", "resposta não é XML do vMix (raiz <html>)"},
      {"<API version=\"1\"/>", "resposta não é XML do vMix (raiz <API>)"},
      {"<vmixx/>", "resposta não é XML do vMix (raiz <vmixx>)"},
      {"<x:vmix/>", "resposta não é XML do vMix (raiz <x:vmix>)"},
      // A second top-level element after the root closed.
      {"<vmix></vmix><html/>", "resposta não é XML do vMix (raiz <html>)"},
      // Bytes that are not UTF-8 in the name come out as U+FFFD.
      {"<h\xFFml/>", "resposta não é XML do vMix (raiz <h\xEF\xBF\xBDml>)"},
      {"<vmix><a></b></vmix>", "XML inválido: fechamento </b> não corresponde a <a> (posição 9)"},
      {"<vmix><Version>1</version></vmix>",
       "XML inválido: fechamento </version> não corresponde a <Version>..."},
      {"</vmix>", "XML inválido: fechamento </vmix> sem elemento aberto (posição 0)"},
      {"<vmix></vmix></vmix>", "XML inválido: fechamento </vmix> sem elemento aberto..."},
      {"<vmix><version>1</version", "XML inválido: marca não terminada..."},
      {"<vmix><input title=\"a>", "XML inválido: marca não terminada..."},
      {"<vmix><", "XML inválido: marca não terminada..."},
      {"<vmix>< version/>", "XML inválido: elemento sem nome..."},
      {"<vmix><!-- sem fim", "XML inválido: comentário não terminado..."},
      {"<vmix><version><![CDATA[1", "XML inválido: seção CDATA não terminada..."},
      {"<!DOCTYPE vmix [ <!ENTITY a \"b\"> ",
       "XML inválido: declaração de tipo de documento não terminada..."},
      {"<?xml version=\"1.0\"", "XML inválido: instrução de processamento não terminada..."},
      {"<vmix><!ELEMENT x ANY></vmix>", "XML inválido: declaração desconhecida..."},
  };
  for (const auto& c : cases) {
    const std::string e = failure(c.text);
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(e.starts_with(c.error.substr(0, c.error.size() - 3))) << c.text << "\n -> " << e;
    } else {
      EXPECT_EQ(e, c.error) << c.text;
    }
  }
}

TEST(VmixXml, FaultAfterRootGivesNothingBuilt) {
  // Mismatched end tags fail the whole document even after its useful part.
  EXPECT_EQ(failure("<vmix><version>1</version><inputs></input></vmix>"),
            "XML inválido: fechamento </input> não corresponde a <inputs> (posição 34)");
}

TEST(VmixXml, RootAndStructure) {
  EXPECT_EQ(parsed("<vmix/>"), VmixState{});
  EXPECT_EQ(parsed("<VMIX></VMIX>"), VmixState{});
  EXPECT_EQ(parsed("<vMiX><version>2</version></vMiX>").version, "2");
  // Child names are compared exactly.
  EXPECT_EQ(parsed("<vmix><Version>2</Version></vmix>").version, "");
  // Declaration, comments, processing instructions and a DTD with an internal
  // subset are passed over; its entity is never expanded.
  const VmixState s = parsed(
      "\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE vmix [<!ENTITY e \"<version>X</version>\"> <!-- ] > ' "
      "-->]>"
      "<!-- a --><vmix><?pi x?><preset>a&e;b</preset></vmix>");
  EXPECT_EQ(s.preset, "ab");
  // Several roots in a row are accepted; the last value wins.
  EXPECT_EQ(parsed("<vmix><version>1</version></vmix><VMIX><version>2</version></VMIX>").version, "2");
  // A document cut short once the root opened gives what was read so far.
  const VmixState cut =
      parsed("<vmix><version>28</version><inputs><input number=\"1\"/><input number=\"2\">");
  EXPECT_EQ(cut.version, "28");
  EXPECT_EQ(cut.inputs.size(), 2u);
  EXPECT_EQ(parsed("<vmix><version>28").version, "");
  // End tags may carry blanks before ">".
  EXPECT_EQ(parsed("<vmix ><version >3</version\n></vmix >").version, "3");
}

TEST(VmixXml, TextOfRootChildren) {
  struct Case {
    std::string_view body;  // inside <vmix>
    std::string_view preset;
    std::optional<std::uint32_t> active;
    std::optional<bool> recording;
  };
  const Case cases[] = {
      {"<preset> Sala 1 </preset>", "Sala 1", {}, {}},
      {"<preset>Sala &amp; Palco</preset>", "Sala & Palco", {}, {}},
      {"<preset>&lt;&gt;&quot;&apos;</preset>", "<>\"'", {}, {}},
      // Character references and other entities in text add nothing.
      {"<preset>A&#66;C&#x44;&nbsp;E</preset>", "ACE", {}, {}},
      // An ampersand that starts no reference stays as written.
      {"<preset>R & D</preset>", "R & D", {}, {}},
      {"<preset><![CDATA[<b>]]>x</preset>", "<b>x", {}, {}},
      // Unicode white space is trimmed, not only ASCII.
      {"<preset>\xC2\xA0 x\xE2\x80\x83</preset>", "x", {}, {}},
      // Text of deeper elements is dropped with their end tag; an empty tag
      // leaves the text around it joined.
      {"<preset>a<b>zz</b>c<br/>d</preset>", "cd", {}, {}},
      // A piece of text that is not UTF-8 adds nothing; CDATA is repaired.
      {"<preset>a\xFFz&amp;b<![CDATA[\xFF]]></preset>", "&b\xEF\xBF\xBD", {}, {}},
      {"<active> 3 </active>", "", 3u, {}},
      {"<active>+3</active>", "", 3u, {}},
      {"<active>4294967295</active>", "", 4294967295u, {}},
      {"<active>4294967296</active>", "", {}, {}},
      {"<active>3a</active>", "", {}, {}},
      {"<active></active>", "", {}, {}},
      {"<active>-1</active>", "", {}, {}},
      {"<active>+</active>", "", {}, {}},
      {"<active>1</active><active>x</active>", "", {}, {}},  // the last one wins, even when none
      {"<recording>True</recording>", "", {}, true},
      {"<recording>tRUE</recording>", "", {}, true},
      {"<recording>1</recording>", "", {}, true},
      {"<recording> false </recording>", "", {}, false},
      {"<recording>yes</recording>", "", {}, {}},
      {"<recording/>", "", {}, {}},
  };
  for (const auto& c : cases) {
    const VmixState s = parsed("<vmix>" + std::string(c.body) + "</vmix>");
    EXPECT_EQ(s.preset, c.preset) << c.body;
    EXPECT_EQ(s.active, c.active) << c.body;
    EXPECT_EQ(s.recording, c.recording) << c.body;
  }
  const VmixState s = parsed(
      "<vmix><version>1</version><edition>Pro</edition><preview>7</preview><streaming>0</streaming>"
      "<multiCorder>TRUE</multiCorder><external>false</external><x><version>9</version></x></vmix>");
  EXPECT_EQ(s.version, "1");
  EXPECT_EQ(s.edition, "Pro");
  EXPECT_EQ(s.preview, 7u);
  EXPECT_EQ(s.streaming, false);
  EXPECT_EQ(s.multiCorder, true);
  EXPECT_EQ(s.external, false);
}

TEST(VmixXml, RecordingAndStreamingAttributes) {
  const VmixState s = parsed(
      "<vmix><recording duration=\"12\" filename1=\"C:\\a.mp4\" filename2=\"b.mp4\">True</recording>"
      "<streaming channel1=\"True\" channel2=\"False\"/></vmix>");
  EXPECT_EQ(s.recording, true);
  EXPECT_EQ(s.recordingAttrs,
            (XmlAttributes{{"duration", "12"}, {"filename1", "C:\\a.mp4"}, {"filename2", "b.mp4"}}));
  EXPECT_EQ(s.streamingAttrs, (XmlAttributes{{"channel1", "True"}, {"channel2", "False"}}));
  EXPECT_EQ(s.streaming, std::nullopt);  // an empty element carries no text
  // A later element replaces the whole map; only children of the root count.
  const VmixState t =
      parsed("<vmix><recording a=\"1\"/><recording b=\"2\"/><x><recording c=\"3\"/></x><streaming/></vmix>");
  EXPECT_EQ(t.recordingAttrs, (XmlAttributes{{"b", "2"}}));
  EXPECT_TRUE(t.streamingAttrs.empty());
}

TEST(VmixXml, ReadXmlAttributes) {
  struct Case {
    std::string_view tag;
    XmlAttributes attrs;
  };
  const Case cases[] = {
      {"recording", {}},
      {"a x=\"1\" y='2'", {{"x", "1"}, {"y", "2"}}},
      {"a x = \"1\"\ty\n=\n'2'", {{"x", "1"}, {"y", "2"}}},
      {"a ns:x=\"1\" X=\"2\"", {{"ns:x", "1"}, {"X", "2"}}},
      // The first occurrence of a name is kept.
      {"a x=\"1\" x=\"2\"", {{"x", "1"}}},
      // Malformed attributes are skipped and the walk goes on.
      {"a bare x=\"1\"", {{"x", "1"}}},
      {"a x=1 y=\"2\"", {{"y", "2"}}},
      {"a =\"1\" y=\"2\"", {{"y", "2"}}},
      {"a y=\"2\" z=\"open", {{"y", "2"}}},
      {"a y=\"2\" z=", {{"y", "2"}}},
      // A malformed first occurrence does not hide a later good one.
      {"a x=1 x=\"2\"", {{"x", "2"}}},
      // References in values.
      {"a v=\"&lt;&gt;&amp;&apos;&quot;\"", {{"v", "<>&'\""}}},
      {"a v=\"&#65;&#x42;&#x6a;&#X43;\"", {{"v", ""}}},
      {"a v=\"&#65;&#x42;&#x6A;\"", {{"v", "ABj"}}},
      {"a v=\"&#233;&#x1F600;\"", {{"v", "é\xF0\x9F\x98\x80"}}},
      {"a v=\"x&nbsp;y\" w=\"ok\"", {{"v", ""}, {"w", "ok"}}},
      {"a v=\"x&amp\"", {{"v", ""}}},
      {"a v=\"R & D\"", {{"v", ""}}},
      {"a v=\"&#0;\"", {{"v", ""}}},
      {"a v=\"&#xD800;\"", {{"v", ""}}},
      {"a v=\"&#x110000;\"", {{"v", ""}}},
      {"a v=\"&#99999999999999999999;\"", {{"v", ""}}},
      {"a v=\"&#;\"", {{"v", ""}}},
      {"a v=\"&#x;\"", {{"v", ""}}},
      {"a v=\"&;\"", {{"v", ""}}},
      // Bytes that are not UTF-8 become U+FFFD in names and values.
      {"a n\xFF=\"v\xC3\"", {{"n\xEF\xBF\xBD", "v\xEF\xBF\xBD"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_xml_attributes(c.tag), c.attrs) << c.tag;
}

TEST(VmixXml, Inputs) {
  const VmixState s = parsed(
      "<vmix><inputs>"
      "<input key=\"k\" number=\"3\" title=\"&#x41;ula\" type=\"Capture\" state=\"Running\">texto</input>"
      "<input title=\"sem número\"/>"
      "<input number=\"-1\" title=\"&bogus;\"/>"
      "<input number=\"+7\" number=\"8\" title=\"a\" title=\"b\"/>"
      "<input number=\"4294967296\"/>"
      "<x><input number=\"99\"/></x>"
      "<input number=\"5\"><input number=\"98\"/></input>"
      "</inputs><input number=\"97\"/><x><inputs><input number=\"96\"/></inputs></x></vmix>");
  const std::vector<VmixInput> want{{3, "Aula", "Capture", "Running"},
                                    {0, "sem número", "", ""},
                                    {0, "", "", ""},
                                    {7, "a", "", ""},
                                    {0, "", "", ""},
                                    {5, "", "", ""}};
  EXPECT_EQ(s.inputs, want);
}

TEST(VmixXml, Master) {
  struct Case {
    std::string_view body;  // inside <vmix>
    std::optional<VmixMaster> master;
  };
  const Case cases[] = {
      {"<audio><master volume=\"0.81\" muted=\"False\"/></audio>", VmixMaster{0.81, false, {}, {}}},
      {"<audio><master/></audio>", VmixMaster{}},
      {"<audio><master volume=\"1\"/><master meterF1=\"0.5\"/></audio>", VmixMaster{{}, {}, 0.5, {}}},
      {"<master volume=\"1\"/>", std::nullopt},
      {"<audio><x><master volume=\"1\"/></x></audio>", std::nullopt},
      // Floats as written: no blanks, a sign, a point, an exponent.
      {"<audio><master volume=\" 1\" muted=\" TRUE \" meterF1=\"-.5\" meterF2=\"2.\"/></audio>",
       VmixMaster{{}, true, -0.5, 2.0}},
      {"<audio><master volume=\"+1e2\" muted=\"no\" meterF1=\"1,5\" meterF2=\"0x10\"/></audio>",
       VmixMaster{100.0, {}, {}, {}}},
      {"<audio><master volume=\"1e400\" meterF1=\"-1e-400\" meterF2=\"e5\"/></audio>",
       VmixMaster{HUGE_VAL, {}, -0.0, {}}},
      {"<audio><master volume=\"-Infinity\" meterF1=\".\" meterF2=\"1e\"/></audio>",
       VmixMaster{-HUGE_VAL, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parsed("<vmix>" + std::string(c.body) + "</vmix>").master, c.master) << c.body;
  }
  const auto nan = parsed("<vmix><audio><master volume=\"NaN\"/></audio></vmix>").master;
  ASSERT_TRUE(nan && nan->volume);
  EXPECT_TRUE(std::isnan(*nan->volume));
}

TEST(VmixXml, DeepNestingNeedsNoRecursion) {
  // A hostile document nesting 200,000 levels reads in one pass.
  std::string doc = "<vmix><version>1</version>";
  for (int i = 0; i < 200'000; ++i) doc += "<a>";
  EXPECT_EQ(parsed(doc).version, "1");
  for (int i = 0; i < 200'000; ++i) doc += "</a>";
  doc += "<preset>p</preset></vmix>";
  EXPECT_EQ(parsed(doc).preset, "p");
}

TEST(VmixXml, LossyText) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"ação", "ação"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // One replacement per maximal ill-formed subpart.
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xF0\x9F\x98"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_utf8_lossy(std::string(c.in)), c.out);
}

}  // namespace
}  // namespace tvm::sources
