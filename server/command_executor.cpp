/*
 * Runs the units of a program message in order against the command table and joins the queries'
 * answers with ';'. A unit passes a chain of checks, from header lookup to instrument presence,
 * before its handler runs; a failed check queues an error and moves on to the next unit, while a
 * parse error ends the message. Position, header path and answers live in the MessageProgress, so
 * a message stopped by a run resumes when the same text is passed again with the same progress.
 */
#include "command_executor.h"

#include <strings.h>

#include "command_table.h"

namespace kq6082::scpid {
namespace {

const CommandSpec *FindCommon(const ParsedCommand &command) {
    for (const CommandSpec &entry : CommandTable()) {
        // The parsed keyword carries no '*', so the table's is skipped. *OPC and *OPC? share one
        // header and differ only in the query flag.
        if (entry.header[0] == '*' && entry.query == command.query &&
            strcasecmp(entry.header + 1, command.keywords[0].c_str()) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

const CommandSpec *FindKeywords(const std::vector<std::string> &keywords, bool query) {
    const auto &table = CommandTable();
    const auto &patterns = CommandPatterns();
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Index i must name the same command in both vectors. The first match wins, so table order
        // decides between headers that overlap.
        if (table[i].header[0] != '*' && table[i].query == query && patterns[i].Matches(keywords)) {
            return &table[i];
        }
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> ExecuteMessage(std::string_view message, InstrumentApi &instrument,
                                          InstrumentState &state, ClientStatus &status,
                                          const CancelCheck &cancelled, MessageProgress *progress) {
    MessageProgress own;
    MessageProgress &at = progress ? *progress : own;
    at.waiting = false;
    std::optional<std::string> &answers = at.answers;
    std::vector<std::string> &path = at.path;  // the header path the next unit is relative to
    const std::vector<ParsedCommand> commands = ParseMessage(message);
    for (; at.next < commands.size(); ++at.next) {
        const ParsedCommand &command = commands[at.next];
        if (command.error) {
            status.Push(command.error, command.header);
            break;
        }
        const CommandSpec *entry = nullptr;
        if (command.common) {
            entry = FindCommon(command);
        } else {
            std::vector<std::string> keywords;
            if (!command.rooted) {
                keywords = path;
                keywords.insert(keywords.end(), command.keywords.begin(), command.keywords.end());
                entry = FindKeywords(keywords, command.query);
            }
            // After "FREQ:STAR 1GHZ", the unit "RF:GAIN 0" is first tried as FREQ:RF:GAIN, which
            // matches nothing, and then found here from the root.
            if (!entry) {
                keywords = command.keywords;
                entry = FindKeywords(keywords, command.query);
            }
            // The path is the matched header less its last keyword: after "FREQ:STAR 1GHZ", "STOP
            // 2GHZ" is looked up as FREQ:STOP. It moves even if a later check refuses the unit;
            // common commands leave it alone.
            if (entry) path.assign(keywords.begin(), keywords.end() - 1);
        }
        if (!entry) {
            status.Push(kUndefinedHeader, command.header);
            continue;
        }
        if (command.parameters.size() < entry->min_parameters) {
            status.Push(kMissingParameter, command.header);
            continue;
        }
        if (command.parameters.size() > entry->max_parameters) {
            status.Push(kParameterNotAllowed, command.header);
            continue;
        }
        if (IsDiagnostic(*entry) && !state.allow_diagnostics) {
            status.Push(kCommandProtected, command.header);
            continue;
        }
        if (state.busy() && RefusedDuringRun(*entry)) {
            status.PushDetailed(kSettingsConflict, "a list or sweep is running (ABORt stops it)");
            continue;
        }
        // Without a caller's progress there is nowhere to resume from, so these commands then run
        // at once, even during a run.
        if (progress && state.busy() && IsRunControl(*entry)) {
            at.waiting = true;  // this command runs again once the run has ended
            return std::nullopt;
        }
        if (entry->needs_instrument && !instrument.Present() && !instrument.Reconnect()) {
            status.Push(kHardwareMissing, state.serial);
            continue;
        }
        // What another client's look at the instrument found.
        status.questionable.SetCondition(state.questionable_condition);
        status.operation.SetCondition(state.operation_condition);
        // Keyed by the header alone, so a setting and its query share what is remembered.
        Call call(command.parameters, instrument, state, status, entry->header, cancelled,
                  entry->bounds);
        entry->run(call);
        if (call.answer()) {
            if (answers) {
                *answers += ';';
                *answers += *call.answer();
            } else {
                answers = call.answer();
            }
        }
    }
    return std::move(answers);
}

}  // namespace kq6082::scpid
