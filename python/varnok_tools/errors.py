"""The one kind of error that the tools report as a user's mistake."""


class ToolError(ValueError):
    """A problem with a file or a model that the user gave; the message names
    the file (and, for an input, the line) and what is wrong."""
