"""Plotting functions; the compiled ``densityplot`` module lives here."""
