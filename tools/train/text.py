"""The words and sentences of the synthetic training data."""
import itertools
import random

WORD_LIST = "/usr/share/dict/american-english"
COMMON_WORDS = 2000
# Chance that a training sentence of five words or more gets a comma, and with it a pause.
COMMA_RATE = 0.4
# Share of a training sentence's words drawn by rank, as speech uses words (Zipf's law), rather than
# uniformly: in speech "the", "a", "it" and "and" are a large part of the words, and espeak-ng says them
# short and weak; drawn uniformly they were as rare as any other word, and the model dropped them.
RANKED_SHARE = 0.5

# Pairs of words that speech puts side by side far more often than random sentences do: espeak-ng says
# some of them as one sound ("at a", "of the"), which a model only learns by hearing them. PAIR_RATE of
# the training sentences hold one.
COMMON_PAIRS = """of the|in the|to the|on the|and the|for the|at the|to be|with the|from the|by the|it is|in a|is a|
of a|to a|for a|as a|with a|at a|that the|it was|one of|will be|can be|there is|this is|all the|into the|
out of|as the|is the|was a|such a|have a|no one|each one|one day|at last|so that""".replace("\n", "").split("|")
PAIR_RATE = 0.3

# The bundled sample's words (samples/make-sample.sh) must be in the vocabulary the model hears; the
# sample's sentences themselves are never used for training.
SAMPLE_WORDS = ("the quick brown fox jumps over lazy dog speech recognition turns spoken words into written "
                "text Veltran reads audio encodes it and decodes one token at a time").split()

# Words left out of the generated sentences although they are common.
EXCLUDED = set("""sex porn fuck shit damn hell nazi rape kill killed killing gay sexy nude penis vagina ass
bitch dick slut whore nigger drug drugs suicide int cont""".split())


# Dictionary entries of one or two letters are mostly abbreviations; these are the real words among them.
SHORT_WORDS = set("a an am as at be by do go he if in is it me my no of oh on or so to up us we".split())


def word_list(tokenizer, count=COMMON_WORDS):
    """The `count` most common lower-case dictionary words plus the sample's words. A word is common when
    GPT-2's vocabulary holds it, with its leading space, as one token: the vocabulary's ids follow merge
    order, which follows frequency, so a low id ranks the word high."""
    with open(WORD_LIST, encoding="utf-8") as f:
        dictionary = {w.strip() for w in f if w.strip().isalpha() and w.strip().isascii()
                      and w.strip().islower()}
    ranked = sorted((tokenizer.vocab["Ġ" + w], w) for w in dictionary
                    if "Ġ" + w in tokenizer.vocab and w not in EXCLUDED and (len(w) > 2 or w in SHORT_WORDS))
    words = [w for _, w in ranked[:count]]
    for w in SAMPLE_WORDS:
        if w not in words:
            words.append(w)
    return words


def spoken_weights(count):
    """Cumulative weights for drawing from a `word_list` of `count` words (most common first) as speech
    does: a RANKED_SHARE of the draws follows Zipf's law (weight 1 / (rank + 3)), the rest is uniform, so
    that the least common words stay in the data."""
    zipf = [1.0 / (rank + 3) for rank in range(count)]
    total = sum(zipf)
    return list(itertools.accumulate((1 - RANKED_SHARE) / count + RANKED_SHARE * z / total for z in zipf))


def sentence(rng, words, min_words=3, max_words=12, comma_rate=0.0, cum_weights=None, pair_rate=0.0):
    """A random sentence: words drawn uniformly (or by `cum_weights`, see spoken_weights), first letter
    capitalised, a full stop at the end. With probability `pair_rate` one of COMMON_PAIRS takes the place
    of a word. With probability `comma_rate` a sentence of five words or more also gets a comma after one
    of its inner words, so the speech has the pause a comma brings and the text its comma."""
    length = rng.randint(min_words, max_words)
    if cum_weights:
        chosen = rng.choices(words, cum_weights=cum_weights, k=length)
    else:
        chosen = [rng.choice(words) for _ in range(length)]
    if pair_rate and rng.random() < pair_rate:
        at = rng.randrange(length)
        chosen[at:at + 1] = rng.choice(COMMON_PAIRS).split()
    chosen[0] = chosen[0][0].upper() + chosen[0][1:]
    if comma_rate and len(chosen) >= 5 and rng.random() < comma_rate:
        chosen[rng.randint(1, len(chosen) - 3)] += ","
    return " ".join(chosen) + "."


def normalise(line):
    """Lower-case words without punctuation, for word error rates."""
    kept = "".join(c.lower() if c.isalnum() or c == "'" else " " for c in line)
    return kept.split()


def word_errors(reference, hypothesis):
    """Levenshtein distance between two word lists."""
    previous = list(range(len(hypothesis) + 1))
    for i, r in enumerate(reference, 1):
        current = [i]
        for j, h in enumerate(hypothesis, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (r != h)))
        previous = current
    return previous[-1]
