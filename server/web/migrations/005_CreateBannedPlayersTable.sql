CREATE TABLE IF NOT EXISTS BannedPlayers (
    Id INTEGER PRIMARY KEY AUTOINCREMENT,
    UserGuid TEXT NOT NULL,
    BannedAt TEXT NOT NULL DEFAULT (datetime('now')),
    BannedByUserId INTEGER REFERENCES Users(Id) ON DELETE SET NULL,
    Reason TEXT,
    ExpiresAt TEXT
);

CREATE UNIQUE INDEX IF NOT EXISTS IX_BannedPlayers_UserGuid ON BannedPlayers(UserGuid);
CREATE INDEX IF NOT EXISTS IX_BannedPlayers_ExpiresAt ON BannedPlayers(ExpiresAt);
