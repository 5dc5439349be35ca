"""What keeps a chart from being drawn here: the renderers' exceptions.

They sit below every renderer, so that the image renderer and the font
finder both raise them without importing each other.
"""

__all__ = [
    "ChartLibraryMissing",
    "FontMissing",
    "ImageSupportMissing",
    "ImageUnavailable",
]

INSTALL_HINT = "pip install lumivex[image]"


class ChartLibraryMissing(FileNotFoundError):
    """The chart library's script is not in the package's static folder."""


class ImageUnavailable(RuntimeError):
    """An image cannot be made on this machine."""


class ImageSupportMissing(ImageUnavailable):
    """The optional image support (``lumivex[image]``) is not installed."""


class FontMissing(ImageUnavailable):
    """No font was found to draw the image's text with."""


def image_support_missing(what="images"):
    """The ImageSupportMissing that says what to install for ``what``."""
    return ImageSupportMissing(
        f"{what} need the optional image support: {INSTALL_HINT}"
    )
