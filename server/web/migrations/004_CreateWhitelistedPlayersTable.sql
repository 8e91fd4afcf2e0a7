CREATE TABLE IF NOT EXISTS WhitelistedPlayers (
    Id INTEGER PRIMARY KEY AUTOINCREMENT,
    UserGuid TEXT NOT NULL,
    AddedAt TEXT NOT NULL DEFAULT (datetime('now')),
    AddedByUserId INTEGER REFERENCES Users(Id) ON DELETE SET NULL,
    Notes TEXT
);

CREATE UNIQUE INDEX IF NOT EXISTS IX_WhitelistedPlayers_UserGuid ON WhitelistedPlayers(UserGuid);
CREATE INDEX IF NOT EXISTS IX_WhitelistedPlayers_AddedAt ON WhitelistedPlayers(AddedAt DESC);
