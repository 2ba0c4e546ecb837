"""Sentence grammar of the synthetic speech: commands, numbers and times, colours, objects, places.

Every sentence is lower-case words separated by single spaces, numbers written as words, so that a
transcript holds digits only inside its time tags.
"""

COLOURS = "red blue green yellow orange purple pink white black grey brown silver golden".split()
OBJECTS = (
    "light lamp door window box cup bottle book phone chair table key bag jacket radio kettle heater "
    "fan camera clock blanket ticket letter basket plate glass picture mirror bicycle umbrella computer "
    "printer speaker candle pillow towel shoe hat bucket"
).split()
PLACES = (
    "kitchen garden office bedroom garage hallway station library market school bakery harbour museum "
    "bridge corner park hospital airport hotel cinema beach river village city basement attic balcony"
).split()
PEOPLE = "anna ben clara david emma frank grace henry julia kevin laura martin nina oscar paula sam".split()
DAYS = "monday tuesday wednesday thursday friday saturday sunday today tomorrow tonight".split()
SIZES = "big small old new heavy light long short".split()
ONES = "one two three four five six seven eight nine".split()
TEENS = "ten eleven twelve thirteen fourteen fifteen sixteen seventeen eighteen nineteen".split()
TENS = "twenty thirty forty fifty sixty seventy eighty ninety".split()
UNITS = "minutes seconds hours days meters kilometers degrees percent".split()
REPLIES = [
    "okay", "sure", "yes please", "no thanks", "all right", "of course", "not now", "maybe later",
    "thank you", "sounds good", "right away", "i think so", "i am not sure", "good idea", "no problem",
    "yes", "no", "fine", "great", "perfect", "wait a moment", "let me check", "done",
]


def number_words(rng, lo=1, hi=99):
    n = rng.randint(lo, hi)
    if n < 10:
        return ONES[n - 1]
    if n < 20:
        return TEENS[n - 10]
    tens, ones = divmod(n, 10)
    return TENS[tens - 2] + ("" if ones == 0 else " " + ONES[ones - 1])


def clock_time(rng):
    hour = rng.choice(ONES + ["ten", "eleven", "twelve"])
    form = rng.randrange(6)
    if form == 0:
        return hour + " sharp"
    if form == 1:
        return "half past " + hour
    if form == 2:
        return "quarter " + rng.choice(["past", "to"]) + " " + hour
    if form == 3:
        return hour + " " + rng.choice(["fifteen", "thirty", "forty five", "twenty", "ten", "fifty"])
    if form == 4:
        return hour + " in the " + rng.choice(["morning", "afternoon", "evening"])
    return rng.choice(["noon", "midnight"])


def thing(rng):
    words = []
    if rng.random() < 0.5:
        words.append(rng.choice(["the", "my", "your", "this", "that"]))
    else:
        words.append("the")
    if rng.random() < 0.25:
        words.append(rng.choice(SIZES))
    if rng.random() < 0.6:
        words.append(rng.choice(COLOURS))
    words.append(rng.choice(OBJECTS))
    return " ".join(words)


def place(rng):
    return rng.choice(["the", "the", "my", "our"]) + " " + rng.choice(PLACES)


def command(rng):
    form = rng.randrange(16)
    if form == 0:
        return f"turn the {rng.choice(COLOURS)} light {rng.choice(['on', 'off'])}"
    if form == 1:
        return f"move {thing(rng)} to {place(rng)}"
    if form == 2:
        return f"set a timer for {number_words(rng, 1, 59)} {rng.choice(['minutes', 'seconds', 'hours'])}"
    if form == 3:
        return f"wake me up at {clock_time(rng)}"
    if form == 4:
        return f"put {thing(rng)} on the {rng.choice(['table', 'shelf', 'floor', 'desk', 'chair'])}"
    if form == 5:
        return f"where is {thing(rng)}"
    if form == 6:
        return f"call {rng.choice(PEOPLE)} {rng.choice(DAYS)} at {clock_time(rng)}"
    if form == 7:
        return f"open {thing(rng)} in {place(rng)}"
    if form == 8:
        return f"set the heater to {number_words(rng, 10, 30)} degrees"
    if form == 9:
        return f"meet me at {place(rng)} at {clock_time(rng)}"
    if form == 10:
        return f"the {rng.choice(OBJECTS)} is {rng.choice(COLOURS)}"
    if form == 11:
        return f"bring {number_words(rng, 2, 12)} {rng.choice(OBJECTS)}s from {place(rng)}"
    if form == 12:
        return f"it takes {number_words(rng)} {rng.choice(UNITS)}"
    if form == 13:
        return f"is {rng.choice(PEOPLE)} in {place(rng)}"
    if form == 14:
        return f"paint {thing(rng)} {rng.choice(COLOURS)}"
    return f"the train leaves at {clock_time(rng)} from {place(rng)}"


def utterance(rng, reply_ok=True):
    """One speaker turn: a command or question, sometimes a short reply, sometimes two sentences."""
    if reply_ok and rng.random() < 0.3:
        text = rng.choice(REPLIES)
        if rng.random() < 0.4:
            text += " " + command(rng)
        return text
    text = command(rng)
    if rng.random() < 0.15:
        text += " and " + command(rng)
    return text


def vocabulary():
    words = set(COLOURS + OBJECTS + [o + "s" for o in OBJECTS] + PLACES + PEOPLE + DAYS + SIZES + ONES + TEENS + TENS)
    words |= set(UNITS)
    for r in REPLIES:
        words |= set(r.split())
    return words
