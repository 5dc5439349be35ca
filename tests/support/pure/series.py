"""A series that keeps its options."""


class LineSeries:
    def __init__(self, **options):
        self.options = options
