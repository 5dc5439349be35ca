"""A figure that keeps what was added to it."""


class Figure:
    def add(self, series):
        self.series = series
