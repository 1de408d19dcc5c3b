/*
 * Reads the arguments after the program path in one left-to-right pass into a CommandLine.
 * select_mode then picks a single mode from the finished line, so the order of flags does not
 * matter. Options that take a value advance the shared index past their value through next_value,
 * so that value is never read as an option. The file also supplies the usage and version text that
 * the entry point prints.
 */
#include "shell/command_line.h"

#include "base/text.h"

namespace tvm::shell {

std::optional<std::uint16_t> parse_port_number(std::string_view text) {
  // The range is checked, so "--agent-port 70000" yields nothing here and the caller falls back to
  // 8799.
  return base::parse_unsigned_decimal<std::uint16_t>(text);
}

std::optional<std::uint32_t> parse_count(std::string_view text) {
  return base::parse_unsigned_decimal<std::uint32_t>(text);
}

CommandLine parse_command_line(std::span<const std::string_view> args) {
  CommandLine line;
  // An option with a value takes the next argument whatever it is, so
  // "--data-dir --portable" names a folder "--portable".
  std::size_t i = 0;
  auto next_value = [&]() -> std::optional<std::string_view> {
    // When the option is the last argument, no value is taken and i stays put, so the loop ends
    // normally. For example, with {"--port"}, i + 1 = 1 reaches the size 1.
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
  };
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "/?" || arg == "--help") {
      line.help = true;
    } else if (arg == "-v" || arg == "--version") {
      line.version = true;
    } else if (arg == "--headless" || arg == "--server") {
      line.headless = true;
    } else if (arg == "--no-window") {
      line.no_window = true;
    } else if (arg == "--agent") {
      line.agent = true;
    } else if (arg == "--portable") {
      line.portable = true;
    } else if (arg == "--mock-obs") {
      line.mock_obs = true;
    } else if (arg == "--agent-port") {
      const auto value = next_value();
      // "--agent-port abc" and a trailing "--agent-port" both give 8799.
      line.agent_port = value ? parse_port_number(*value).value_or(kDefaultAgentPort) : kDefaultAgentPort;
    } else if (arg == "--token") {
      const auto value = next_value();
      // A trailing "--token" clears a token given earlier. Otherwise the last one given wins.
      line.token = value ? std::string(*value) : std::string();
    } else if (arg == "--watch") {
      // Each "--watch" adds one folder. One with no value adds nothing.
      if (const auto value = next_value()) line.watch.emplace_back(*value);
    } else if (arg == "--bind") {
      const auto value = next_value();
      // The last occurrence wins. "--bind x --bind" at the end leaves no address.
      line.bind = value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
    } else if (arg == "--port") {
      const auto value = next_value();
      // An unusable value leaves the port absent, so the configured port applies rather than a
      // default.
      line.port = value ? parse_port_number(*value) : std::nullopt;
    } else if (arg == "--data-dir") {
      const auto value = next_value();
      line.data_dir = value ? std::optional<std::string>(std::string(*value)) : std::nullopt;
    } else if (arg == "--mock-vmix") {
      const auto value = next_value();
      // "--mock-vmix 0" parses to 0, so select_mode does not pick the simulators unless --mock-obs
      // is also given.
      line.mock_vmix = value ? parse_count(*value).value_or(kDefaultSimulatorCount) : kDefaultSimulatorCount;
    } else if (arg == "--mock-base-port") {
      const auto value = next_value();
      line.mock_base_port =
          value ? parse_port_number(*value).value_or(kDefaultSimulatorBasePort) : kDefaultSimulatorBasePort;
    }
    // Anything else, "--port=8765" and "--HELP" included, is ignored.
  }
  return line;
}

CommandLine parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string_view> args;
  // The views point into argv, which outlives the call. CommandLine keeps its text as its own
  // strings.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_command_line(std::span<const std::string_view>(args));
}

Mode select_mode(const CommandLine& line) {
  // Help is tested first, so "--agent --help" prints the usage and starts nothing.
  if (line.help) return Mode::kHelp;
  if (line.version) return Mode::kVersion;
  if (line.agent) return Mode::kAgent;
  if (line.mock_vmix > 0 || line.mock_obs) return Mode::kSimulators;
  return Mode::kCentral;
}

std::string usage_text() {
  return "TARVO Vondra Monitor\n"
         "\n"
         "Uso:\n"
         "  TarvoVondraMonitor                     Abre a central de monitoramento (janela)\n"
         "  TarvoVondraMonitor --headless          Somente servidor (acesso pelo navegador)\n"
         "  TarvoVondraMonitor --agent             Agente leve para a maquina vMix/OBS\n"
         "        [--agent-port 8799] [--watch /srv/gravacoes] [--token UKOZQFA]\n"
         "  TarvoVondraMonitor --mock-vmix 9       Simula 9 vMix em 127.0.0.1:18088..18096 (testes)\n"
         "\n"
         "Opcoes:\n"
         "  --port N         Porta da central (padrao 8765)\n"
         "  --data-dir DIR   Pasta de dados\n"
         "  --portable       Guarda dados ao lado do executavel\n"
         "\n"
         "Simuladores (somente em 127.0.0.1):\n"
         "  --mock-vmix N        N vMix simulados: HTTP na porta P+i, TCP API em P+i+11\n"
         "  --mock-base-port P   Primeira porta P dos vMix simulados (padrao 18088)\n"
         "  --mock-obs           OBS simulado em ws://127.0.0.1:14455\n"
         "  Variavel de ambiente TVM_MOCK_OBS_PASSWORD: senha do OBS simulado (padrao pelut)\n"
         "\n";
}

std::string version_line() {
  // TVM_VERSION is joined to the text at compile time as an adjacent string literal.
  return "TARVO Vondra Monitor " TVM_VERSION "\n";
}

}  // namespace tvm::shell
