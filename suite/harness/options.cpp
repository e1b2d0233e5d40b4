#include "suite/harness/options.h"

#include <charconv>

namespace suite {

OptionsOutcome parse_options(const std::vector<std::string>& args, const EnvReader& env,
                             unsigned hardware_threads) {
    OptionsOutcome outcome;
    RunOptions& options = outcome.options;
    auto error = [&](std::string text) {
        outcome.kind = OptionsOutcome::Kind::error;
        outcome.text = std::move(text);
        return outcome;
    };
    std::optional<std::string> threads;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (word == "--exact") {
            options.exact = true;
        } else if (word == "--nocapture" || word == "--no-capture") {
            options.capture = false;
        } else if (word == "--list") {
            options.list = true;
        } else if (word == "-h" || word == "--help") {
            outcome.kind = OptionsOutcome::Kind::help;
            outcome.text = "Usage: " + args[0] + " [OPTIONS] [FILTERS...]\n";
            return outcome;
        } else if (word == "--format" && i + 1 < args.size() && args[i + 1] == "terse") {
            options.format = Format::terse;
            ++i;
        } else if (word == "--test-threads" || word == "--skip") {
            if (i + 1 >= args.size()) return error("Argument to option '" + word.substr(2) + "' missing");
            if (word == "--skip") options.skips.push_back(args[++i]);
            else threads = args[++i];
        } else if (word.starts_with("-") && word != "-") {
            return error("Unrecognized option: '" + word.substr(word.find_first_not_of('-')) + "'");
        } else {
            options.filters.push_back(word);
        }
    }
    if (auto value = env("NATIVE_MIVO_NOCAPTURE"); value && *value != "0") options.capture = false;
    options.test_threads = hardware_threads == 0 ? 1 : hardware_threads;
    if (threads) {
        std::size_t n = 0;
        auto [end, ec] = std::from_chars(threads->data(), threads->data() + threads->size(), n);
        if (ec != std::errc() || end != threads->data() + threads->size())
            return error("argument for --test-threads must be a number > 0 (error: invalid digit found in string)");
        if (n == 0) return error("argument for --test-threads must not be 0");
        options.test_threads = n;
    }
    return outcome;
}

}  // namespace suite
