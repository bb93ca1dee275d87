// Shell completion scripts made by walking the built tree: every command path with the words that
// may follow it (its subcommands, its own options and the global ones). Each script follows the
// words already typed from path to path (hidden aliases too) and offers the current path's words.

#include <string>
#include <vector>

#include "program/command_tree.hpp"

namespace zinq::cli {
namespace {

struct PathWords {
  std::string path;                  // "zinq", "zinq client", "zinq client branch"
  std::vector<std::string> words;    // offered after it
};

// One step along the path: from "zinq" the word "client" leads to "zinq client". A word without a
// transition leaves the path unchanged, which is how the scripts pass over options and their
// values.
struct Transition {
  std::string from;
  std::string word;
  std::string to;
};

struct TreeWalk {
  std::vector<PathWords> paths;
  std::vector<Transition> transitions;
};

// CLI11 keeps names without dashes, so they are put back here: `-h,--help` gives "-h" and
// "--help". Positionals have no fixed word to offer.
void option_names(const CLI::App& node, std::vector<std::string>& out) {
  for (const auto* option : node.get_options()) {
    if (!option->nonpositional()) continue;
    for (const auto& name : option->get_snames()) out.push_back("-" + name);
    for (const auto& name : option->get_lnames()) out.push_back("--" + name);
  }
}

// Goes depth first and records a path before the paths below it. The empty filter is needed to get
// all subcommands, since nothing has been parsed in this tree.
void walk(CLI::App& node, const std::string& path, const std::vector<std::string>& globals,
          TreeWalk& out) {
  PathWords here{path, {}};
  auto subs = node.get_subcommands({});
  for (auto* sub : subs) {
    here.words.push_back(sub->get_name());
    out.transitions.push_back({path, sub->get_name(), path + " " + sub->get_name()});
  }
  // The root's own options are the globals added below; without this test `zinq` would offer each
  // of them twice.
  if (path != "zinq") option_names(node, here.words);
  here.words.insert(here.words.end(), globals.begin(), globals.end());
  out.paths.push_back(std::move(here));
  for (auto* sub : subs) walk(*sub, path + " " + sub->get_name(), globals, out);
}

TreeWalk walk_tree() {
  // Built without `only`, so that every command's grammar is there to walk. Help texts are not
  // read, hence the short ones.
  CommandTree tree(false);
  std::vector<std::string> globals;
  option_names(tree.app, globals);
  TreeWalk out;
  walk(tree.app, "zinq", globals, out);
  for (const auto& alias : kHiddenAliases) {
    // Only a transition is added, no offered word: after `zinq nodes` the scripts offer what
    // follows `zinq node`, but the alias itself is not suggested.
    out.transitions.push_back({"zinq", std::string(alias.alias), "zinq " + std::string(alias.name)});
  }
  return out;
}

// No words give an empty string; "a" and "b" with a space give "a b".
std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

// For `zinq client br` the loop stops before the cursor word, so only "client" moves the path, and
// compgen then filters that path's words by "br". Names are written between quotes unescaped, here
// and in the other scripts, so they must not contain quotes.
std::string bash_script(const TreeWalk& tree) {
  std::string s =
      "# bash completion for zinq\n"
      "_zinq() {\n"
      "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" cmdpath=\"zinq\" i word words=\"\"\n"
      "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "        word=\"${COMP_WORDS[i]}\"\n"
      "        case \"${cmdpath}:${word}\" in\n";
  for (const auto& t : tree.transitions) {
    s += "            \"" + t.from + ":" + t.word + "\") cmdpath=\"" + t.to + "\" ;;\n";
  }
  s += "        esac\n"
       "    done\n"
       "    case \"${cmdpath}\" in\n";
  for (const auto& p : tree.paths) s += "        \"" + p.path + "\") words=\"" + joined(p.words, " ") + "\" ;;\n";
  s += "    esac\n"
       "    COMPREPLY=($(compgen -W \"${words}\" -- \"${cur}\"))\n"
       "}\n"
       "complete -F _zinq zinq\n";
  return s;
}

// Zsh arrays start at 1 and words[1] is the program, so the loop begins at 2. compadd does the
// matching against the typed prefix.
std::string zsh_script(const TreeWalk& tree) {
  std::string s =
      "#compdef zinq\n"
      "_zinq() {\n"
      "    local cmdpath=\"zinq\" i\n"
      "    local -a candidates\n"
      "    for ((i = 2; i < CURRENT; i++)); do\n"
      "        case \"${cmdpath}:${words[i]}\" in\n";
  for (const auto& t : tree.transitions) {
    s += "            \"" + t.from + ":" + t.word + "\") cmdpath=\"" + t.to + "\" ;;\n";
  }
  s += "        esac\n"
       "    done\n"
       "    case \"${cmdpath}\" in\n";
  for (const auto& p : tree.paths) s += "        \"" + p.path + "\") candidates=(" + joined(p.words, " ") + ") ;;\n";
  // The ending serves two ways of loading: autoloaded as the function _zinq, the script calls the
  // definition it just made; sourced, it registers that definition with compdef.
  s += "    esac\n"
       "    compadd -- \"${candidates[@]}\"\n"
       "}\n"
       "if [ \"${funcstack[1]}\" = \"_zinq\" ]; then\n"
       "    _zinq \"$@\"\n"
       "else\n"
       "    compdef _zinq zinq\n"
       "fi\n";
  return s;
}

// `commandline -opc` gives the tokens before the cursor without the unfinished one, so here the
// range up to -1 takes them all.
std::string fish_script(const TreeWalk& tree) {
  std::string s =
      "# fish completion for zinq\n"
      "function __zinq_complete\n"
      "    set -l tokens (commandline -opc)\n"
      "    set -l cmdpath zinq\n"
      "    for word in $tokens[2..-1]\n"
      "        switch \"$cmdpath:$word\"\n";
  for (const auto& t : tree.transitions) {
    s += "            case '" + t.from + ":" + t.word + "'\n                set cmdpath '" + t.to + "'\n";
  }
  s += "        end\n"
       "    end\n"
       "    switch \"$cmdpath\"\n";
  for (const auto& p : tree.paths) {
    // Fish reads one candidate per line, so the joined list is split again. The `--` keeps a list
    // that begins with an option name from being read as options of `string`.
    s += "        case '" + p.path + "'\n            string split ' ' -- '" + joined(p.words, " ") + "'\n";
  }
  s += "    end\n"
       "end\n"
       "complete -c zinq -f -a '(__zinq_complete)'\n";
  return s;
}

std::string elvish_script(const TreeWalk& tree) {
  std::string s = "# elvish completion for zinq\nset edit:completion:arg-completer[zinq] = {|@words|\n"
                  "    var transitions = [\n";
  for (const auto& t : tree.transitions) s += "        &'" + t.from + ":" + t.word + "'='" + t.to + "'\n";
  s += "    ]\n    var candidates = [\n";
  for (const auto& p : tree.paths) {
    s += "        &'" + p.path + "'=[";
    for (std::size_t i = 0; i < p.words.size(); ++i) s += (i == 0 ? "'" : " '") + p.words[i] + "'";
    s += "]\n";
  }
  // Elvish passes the unfinished word as the last element, and its ranges leave out the end, so
  // [1..-1] drops both the program and that word.
  s += "    ]\n"
       "    var cmdpath = 'zinq'\n"
       "    for word $words[1..-1] {\n"
       "        var key = $cmdpath':'$word\n"
       "        if (has-key $transitions $key) {\n"
       "            set cmdpath = $transitions[$key]\n"
       "        }\n"
       "    }\n"
       "    if (has-key $candidates $cmdpath) {\n"
       "        all $candidates[$cmdpath]\n"
       "    }\n"
       "}\n";
  return s;
}

std::string powershell_script(const TreeWalk& tree) {
  std::string s =
      "# PowerShell completion for zinq\n"
      "Register-ArgumentCompleter -Native -CommandName 'zinq' -ScriptBlock {\n"
      "    param($wordToComplete, $commandAst, $cursorPosition)\n"
      "    $transitions = @{\n";
  for (const auto& t : tree.transitions) s += "        '" + t.from + ":" + t.word + "' = '" + t.to + "'\n";
  s += "    }\n    $candidates = @{\n";
  for (const auto& p : tree.paths) {
    s += "        '" + p.path + "' = @(";
    for (std::size_t i = 0; i < p.words.size(); ++i) s += (i == 0 ? "'" : ", '") + p.words[i] + "'";
    s += ")\n";
  }
  // The unfinished word may be the last element and must not move the path, hence the break. After
  // a trailing space the word to complete is empty and all elements count. The prefix filter is
  // written out in the script.
  s += "    }\n"
       "    $cmdpath = 'zinq'\n"
       "    $elements = $commandAst.CommandElements\n"
       "    for ($i = 1; $i -lt $elements.Count; $i++) {\n"
       "        $word = $elements[$i].ToString()\n"
       "        if ($word -eq $wordToComplete -and $i -eq $elements.Count - 1) { break }\n"
       "        $key = \"${cmdpath}:${word}\"\n"
       "        if ($transitions.ContainsKey($key)) { $cmdpath = $transitions[$key] }\n"
       "    }\n"
       "    $candidates[$cmdpath] | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n"
       "        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n"
       "    }\n"
       "}\n";
  return s;
}

}  // namespace

std::string completion_script(Shell shell) {
  const TreeWalk tree = walk_tree();
  switch (shell) {
    case Shell::Bash: return bash_script(tree);
    case Shell::Elvish: return elvish_script(tree);
    case Shell::Fish: return fish_script(tree);
    case Shell::Powershell: return powershell_script(tree);
    case Shell::Zsh: return zsh_script(tree);
  }
  // Reached for a value that none of the cases names; the script is then empty.
  return {};
}

}  // namespace zinq::cli
