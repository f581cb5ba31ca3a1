mod debian/zqvault.ini
