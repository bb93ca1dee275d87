// The word lists of write-branch names, our own: lower-case ASCII words only, so that any
// three of them joined by "-" form a valid name segment.
#include <zinq/branch/branch_names.hpp>

namespace zinq::branch::detail {
namespace {

// First word of a drawn name. The array takes its length from the initialiser, so a word can be
// added or dropped without keeping a count in step. Words are picked by index with equal odds: one
// listed twice would come up twice as often. An insertion also shifts the index of the words after
// it, so a generator with a fixed seed may then yield other names. The draw does not use the
// alphabetical order, which only makes duplicates easy to spot.
constexpr std::string_view kAdverbs[] = {
    "ably", "abruptly", "absently", "acutely", "adroitly", "airily", "alertly", "amply",
    "angrily", "anxiously", "aptly", "ardently", "arguably", "avidly", "awkwardly", "badly",
    "barely", "bashfully", "blindly", "blithely", "boldly", "bravely", "briefly", "brightly",
    "briskly", "broadly", "busily", "calmly", "candidly", "carefully", "casually", "cheerfully",
    "clearly", "cleverly", "closely", "coolly", "correctly", "cosily", "crisply", "cruelly",
    "curiously", "daintily", "darkly", "dearly", "deftly", "densely", "dimly", "directly",
    "dreamily", "duly", "eagerly", "early", "easily", "eerily", "elegantly", "evenly", "exactly",
    "fairly", "faithfully", "fast", "fiercely", "finely", "firmly", "fitly", "fondly", "frankly",
    "freely", "gaily", "gently", "gladly", "gleefully", "gracefully", "gravely", "greatly",
    "grimly", "happily", "hastily", "heartily", "heavily", "highly", "honestly", "hotly",
    "humbly", "idly", "intently", "jointly", "jovially", "justly", "keenly", "kindly", "largely",
    "lazily", "lightly", "limply", "lively", "loosely", "loudly", "lovingly", "loyally", "madly",
    "meekly", "merrily", "mildly", "mostly", "neatly", "nicely", "nimbly", "noisily", "oddly",
    "openly", "orderly", "partly", "patiently", "plainly", "politely", "poorly", "promptly",
    "proudly", "quaintly", "queerly", "quickly", "quietly", "rapidly", "rarely", "readily",
    "really", "reliably", "richly", "rightly", "roughly", "rudely", "sadly", "safely", "sagely",
    "sharply", "shyly", "silently", "simply", "sleepily", "slowly", "smartly", "smoothly",
    "snugly", "softly", "solemnly", "soundly", "speedily", "squarely", "stably", "steadily",
    "sternly", "stiffly", "stoutly", "strictly", "strongly", "subtly", "surely", "sweetly",
    "swiftly", "tamely", "tartly", "tenderly", "tensely", "thickly", "tidily", "tightly", "truly",
    "unduly", "vastly", "verily", "vividly", "warmly", "weakly", "wearily", "wholly", "widely",
    "wildly", "wisely", "wryly", "yearly", "zealously",
};

// Second word of a drawn name. "early", "fast" and "lively" are in the adverb list too, and the
// three picks are not compared with each other, so "fast-fast-fox" is a possible result. The
// longest words here have eight letters; with at most ten in an adverb and eleven in an animal, a
// drawn name has no more than 10 + 1 + 8 + 1 + 11 = 31 characters before a prefix or number is
// added.
constexpr std::string_view kAdjectives[] = {
    "able", "absolute", "agile", "airy", "amber", "ample", "ancient", "arctic", "ardent",
    "astute", "autumn", "azure", "balmy", "bold", "brave", "breezy", "brief", "bright", "brisk",
    "broad", "bronze", "calm", "candid", "careful", "certain", "cheerful", "chilly", "civil",
    "clean", "clear", "clever", "cloudy", "coastal", "cobalt", "cool", "copper", "cosy",
    "crimson", "crisp", "curious", "dapper", "daring", "dear", "deep", "deft", "dense", "dewy",
    "distant", "dusky", "eager", "early", "earnest", "easy", "elder", "elegant", "even", "exact",
    "fabled", "fair", "faithful", "fancy", "fast", "fearless", "fine", "firm", "first", "fleet",
    "fluent", "fond", "frank", "free", "fresh", "frosty", "gentle", "giant", "gilded", "glad",
    "golden", "good", "graceful", "grand", "great", "green", "gusty", "handy", "happy", "hardy",
    "hazel", "hearty", "hidden", "honest", "humble", "icy", "idle", "ivory", "jade", "jolly",
    "jovial", "keen", "kind", "large", "lasting", "lavish", "lean", "level", "light", "likely",
    "lively", "lofty", "loyal", "lucid", "lucky", "lunar", "mellow", "merry", "mighty", "mild",
    "misty", "modest", "molten", "mossy", "narrow", "neat", "nimble", "noble", "northern",
    "novel", "oaken", "open", "patient", "placid", "plain", "pleasant", "plucky", "polar",
    "polished", "proud", "pure", "quick", "quiet", "rapid", "rare", "ready", "regal", "rich",
    "right", "robust", "rosy", "round", "royal", "rustic", "sage", "salty", "scarlet", "secret",
    "serene", "sharp", "shiny", "silent", "silver", "simple", "sleek", "slender", "smooth",
    "snowy", "solar", "solid", "sound", "spare", "spry", "steady", "stellar", "still", "stout",
    "strong", "sturdy", "subtle", "sunny", "super", "supple", "swift", "tall", "tame", "tender",
    "thrifty", "tidy", "tranquil", "true", "trusty", "upbeat", "urban", "valiant", "vast",
    "velvet", "verdant", "vivid", "warm", "wary", "watchful", "wild", "windy", "wise", "witty",
    "worthy", "young", "zesty",
};

// Last word of a drawn name, the one a number follows on a clash: once "calmly-brave-otter" is
// taken, "calmly-brave-otter-2" is tried. Each of the three lists holds more than 150 words, which
// gives over 150 * 150 * 150, or about 3.4 million, combinations. Cutting a list down makes
// clashes, and so numbered names, more frequent. The comparison is by spelling alone, so "opossum"
// and "possum" count as two animals.
constexpr std::string_view kAnimals[] = {
    "aardvark", "albatross", "alpaca", "anchovy", "anteater", "antelope", "armadillo", "badger",
    "barracuda", "bat", "bear", "beaver", "bee", "beetle", "bison", "boar", "bobcat", "buffalo",
    "bunny", "buzzard", "camel", "canary", "capybara", "caribou", "carp", "cat", "catfish",
    "chameleon", "cheetah", "chicken", "chinchilla", "chipmunk", "cicada", "clam", "cobra", "cod",
    "condor", "cougar", "cow", "coyote", "crab", "crane", "cricket", "crow", "cuckoo", "deer",
    "dingo", "dolphin", "donkey", "dove", "dragonfly", "duck", "eagle", "eel", "egret",
    "elephant", "elk", "emu", "falcon", "ferret", "finch", "firefly", "flamingo", "fox", "frog",
    "gazelle", "gecko", "gerbil", "gibbon", "giraffe", "goat", "goose", "gopher", "gorilla",
    "grouse", "gull", "hamster", "hare", "hawk", "hedgehog", "heron", "herring", "hippo",
    "hornet", "horse", "hound", "hummingbird", "hyena", "ibex", "ibis", "iguana", "impala",
    "jackal", "jaguar", "jay", "jellyfish", "kangaroo", "kestrel", "kingfisher", "kiwi", "koala",
    "krill", "ladybird", "lark", "lemming", "lemur", "leopard", "lion", "lizard", "llama",
    "lobster", "lynx", "macaw", "magpie", "mallard", "manatee", "mantis", "marmot", "marten",
    "meerkat", "mink", "mole", "mongoose", "moose", "moth", "mouse", "mule", "narwhal", "newt",
    "nightingale", "ocelot", "octopus", "okapi", "opossum", "orca", "oriole", "osprey", "ostrich",
    "otter", "owl", "ox", "oyster", "panda", "panther", "parrot", "partridge", "peacock",
    "pelican", "penguin", "pheasant", "pig", "pigeon", "pike", "platypus", "pony", "porcupine",
    "possum", "puffin", "puma", "python", "quail", "rabbit", "raccoon", "ram", "raven",
    "reindeer", "rhino", "robin", "salamander", "salmon", "sardine", "scorpion", "seal", "shark",
    "sheep", "shrew", "shrimp", "skunk", "sloth", "snail", "snake", "sparrow", "spider", "squid",
    "squirrel", "starling", "stingray", "stoat", "stork", "swallow", "swan", "tapir", "tarsier",
    "termite", "tern", "tiger", "toad", "tortoise", "toucan", "trout", "tuna", "turkey", "turtle",
    "viper", "vole", "vulture", "walrus", "warthog", "wasp", "weasel", "whale", "wildcat", "wolf",
    "wolverine", "wombat", "woodpecker", "wren", "yak", "zebra",
};

}  // namespace

// The conversion to a span carries the array's length along, so callers follow a change of the
// list without an edit. The array and the literals its views point at have static storage, so the
// span and the words stay valid for the whole run and can be read from several threads without a
// lock.
std::span<const std::string_view> adverbs() { return kAdverbs; }
// Emptying this list, or either of the others, would turn every drawn name into "unnamed", since
// the draw needs a word for all three positions.
std::span<const std::string_view> adjectives() { return kAdjectives; }
// The lists are constant-initialised, so even code that runs during the start-up of another source
// file sees them filled.
std::span<const std::string_view> animals() { return kAnimals; }

}  // namespace zinq::branch::detail
