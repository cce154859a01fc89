"""What the module writes to standard error and the messages of the errors it
raises, byte for byte: the tests compare output and messages with these, so
each is written once (the spelling is the module's own)."""

# Training refused: written to standard error, the model left as it was.
OUT_OF_RANGE = "[trainer] : vocab_size exceeds ui16 range (65535).\n"
FILE_MISSING = "File does not exist!\n"
NOT_REGULAR = "Not a regular file!\n"
UNREADABLE = "[tokenizer trainer] : cant read the file !! \n"


def too_few(vocab_size: int) -> str:
    """The refusal of a vocab_size below the size of the corpus alphabet."""
    return (f"[trainer] : inital symbols are filled requried ({vocab_size}) size.\n"
            " so you should increase the vocab size !!\n")


# Encoding and decoding: an empty result after a line on standard error.
ENCODE_UNTRAINED = "[BPE::encode] model isnt trained yet !\n"
DECODE_UNTRAINED = "[BPE::decode] model isn't trained yet!\n"
EMPTY_ENCODING = "[error] empty \n"

# The messages of the errors that training and encode raise.
INVALID_UTF8 = "Invalid UTF-8"
NOT_ENOUGH_SPACE = "Not enough space"
INVALID_CODE_POINT = "Invalid code point"
MISSING_MERGE = "invalid unordered_map<K, T> key"


def beyond_vocab(token: int, size: int) -> str:
    """The error of a merge whose pair names a token id past the vocab."""
    return f"token id {token} is not in vocab (size {size})"
