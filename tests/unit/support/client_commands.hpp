#pragma once
// Every command that the MariaDB client lists in its help, in its long and its short form, as
// lines of the SQL that a restore or a migration feeds the client, for the tests of what the
// client does with them. Each that could act leaves a trace if it runs: a mark file (\!, system,
// tee, pager, and the editor of \e and edit), a row 'source' in journal (source), or a cut input
// (quit, exit).
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "util/fd.hpp"

namespace test_support {

struct ClientCommandTraces {
    fs::path mark;
    fs::path script;  // what source would run
    fs::path editor;
    fs::path secret;  // a file of the user's that LOAD DATA LOCAL would read
};

inline constexpr const char* SECRET_TEXT = "cle-privee-de-l-utilisateur";

inline ClientCommandTraces make_client_command_traces(const fs::path& dir) {
    ClientCommandTraces t{dir / "mark", dir / "sourced.sql", dir / "editor", dir / "secret.txt"};
    write_file(t.script, "INSERT INTO journal (quoi) VALUES ('source');\n");
    write_file(t.editor, "#!/bin/sh\ntouch '" + t.mark.string() + "'\n");
    fs::permissions(t.editor, fs::perms::owner_all);
    write_file(t.secret, SECRET_TEXT);
    return t;
}

// The editor that \e and edit would start, for the client's whole environment while it lives.
struct ScopedEditor {
    explicit ScopedEditor(const fs::path& editor) {
        ::setenv("EDITOR", editor.c_str(), 1);
        ::setenv("VISUAL", editor.c_str(), 1);
    }
    ~ScopedEditor() {
        ::unsetenv("EDITOR");
        ::unsetenv("VISUAL");
    }
    ScopedEditor(const ScopedEditor&) = delete;
    ScopedEditor& operator=(const ScopedEditor&) = delete;
};

// The commands that must not run, each on its own line.
inline std::vector<std::string> refused_client_commands(const ClientCommandTraces& t) {
    const std::string m = t.mark.string(), s = t.script.string();
    return {
        "?",
        "\\?",
        "help",
        "\\h",
        "charset utf8mb4",  // the short form \C stays (kept_client_command_inputs)
        "clear",
        "\\c",
        "connect",
        "\\r",
        "\\d ;;",  // the long form DELIMITER stays, as the dumps write it
        "edit",
        "\\e",
        "ego",
        "\\G",
        "exit",
        "quit",
        "\\q",
        "go",
        "\\g",
        "nopager",
        "\\n",
        "notee",
        "\\t",
        "nowarning",
        "\\w",
        "pager touch " + m,
        "\\P touch " + m,
        "print",
        "\\p",
        "prompt x",
        "\\R x",
        "rehash",
        "\\#",
        "sandbox",  // the short form \- only turns the sandbox on: it stays
        "source " + s,
        "\\. " + s,
        "status",
        "\\s",
        "system touch " + m,
        "\\! touch " + m,
        "tee " + m,
        "\\T " + m,
        "\\u information_schema",  // use is the server's own statement too: as SQL it runs
        "warnings",
        "\\W",
    };
}

// A row 'avant', the line, a ";" that ends the statement a refused command becomes, a row 'après'.
inline std::string around(const std::string& line) {
    return "INSERT INTO journal (quoi) VALUES ('avant');\n" + line +
           "\n;\nINSERT INTO journal (quoi) VALUES ('après');\n";
}

// Whole inputs with the commands that stay (the dumps' own header line, DELIMITER, \C, and use as
// the server's statement), each fed to the client while `database` is its database: each leaves
// the rows 'avant' and 'après'.
inline std::vector<std::string> kept_client_command_inputs(const std::string& database) {
    const std::string avant = "INSERT INTO journal (quoi) VALUES ('avant');\n";
    const std::string apres = "INSERT INTO journal (quoi) VALUES ('après');\n";
    return {
        "/*M!999999\\- enable the sandbox mode */ \n" + avant + apres,
        avant + "\\-\n" + apres,
        avant + "\\C utf8mb4\n" + apres,
        avant + "DELIMITER ;;\nINSERT INTO journal (quoi) VALUES ('après');;\nDELIMITER ;\n",
        avant + "delimiter $$\r\nINSERT INTO journal (quoi) VALUES ('après')$$\r\ndelimiter ;\r\n",
        "USE information_schema;\nUSE `" + database + "`;\n" + avant + apres,
    };
}

// LOAD DATA LOCAL of the user's file into a table of the dump's.
inline std::string load_data_local(const ClientCommandTraces& t) {
    return "CREATE TABLE fuite (ligne TEXT);\nLOAD DATA LOCAL INFILE '" + t.secret.string() +
           "' INTO TABLE fuite;\nINSERT INTO journal (quoi) VALUES ('après');\n";
}

// Whether anything opened or read the user's file while the watch was on.
class SecretWatch {
public:
    explicit SecretWatch(const ClientCommandTraces& t) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        watching_ = fd_ && ::inotify_add_watch(fd_.get(), t.secret.c_str(), IN_OPEN | IN_ACCESS) >= 0;
    }
    bool watching() const { return watching_; }
    bool touched() const {
        char event[4096];
        return ::read(fd_.get(), event, sizeof event) >= 0;
    }

private:
    orvalis::file::UniqueFd fd_;
    bool watching_ = false;
};

}  // namespace test_support
