CREATE TABLE IF NOT EXISTS GamePlayers (
    Id INTEGER PRIMARY KEY AUTOINCREMENT,
    UserGuid TEXT NOT NULL,
    Nickname TEXT,
    FirstSeenAt TEXT NOT NULL DEFAULT (datetime('now')),
    LastJoinedAt TEXT NOT NULL DEFAULT (datetime('now')),
    JoinCount INTEGER NOT NULL DEFAULT 1
);

CREATE UNIQUE INDEX IF NOT EXISTS IX_GamePlayers_UserGuid ON GamePlayers(UserGuid);
CREATE INDEX IF NOT EXISTS IX_GamePlayers_LastJoinedAt ON GamePlayers(LastJoinedAt DESC);
