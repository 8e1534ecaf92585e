-- Builds the bookshop sample in an empty database, deterministically: every
-- value is computed from row numbers. examples/generate turns it into the
-- committed dump bookshop.sql.
CREATE TABLE authors (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  country TEXT NOT NULL
);
CREATE TABLE books (
  id INTEGER PRIMARY KEY,
  author_id INTEGER NOT NULL REFERENCES authors(id),
  title TEXT NOT NULL,
  published INTEGER NOT NULL,
  price_cents INTEGER NOT NULL CHECK (price_cents > 0)
);
CREATE TABLE customers (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  email TEXT NOT NULL UNIQUE,
  city TEXT NOT NULL
);
CREATE TABLE orders (
  id INTEGER PRIMARY KEY,
  customer_id INTEGER NOT NULL REFERENCES customers(id),
  ordered_on TEXT NOT NULL
);
CREATE TABLE order_items (
  order_id INTEGER NOT NULL REFERENCES orders(id),
  book_id INTEGER NOT NULL REFERENCES books(id),
  quantity INTEGER NOT NULL CHECK (quantity > 0),
  PRIMARY KEY (order_id, book_id)
);
CREATE INDEX books_by_author ON books(author_id);
CREATE INDEX orders_by_customer ON orders(customer_id);
CREATE VIEW sales_by_book AS
  SELECT b.id AS book_id, b.title, sum(i.quantity) AS copies, sum(i.quantity * b.price_cents) AS revenue_cents
  FROM books b JOIN order_items i ON i.book_id = b.id GROUP BY b.id;

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)
INSERT INTO authors
SELECT i,
       json_extract('["Ada","Grace","Alan","Edsger","Barbara","Donald","Frances","John","Margaret","Niklaus","Radia","Ken"]', '$[' || (i % 12) || ']')
         || ' ' ||
       json_extract('["Lovelace","Hopper","Turing","Dijkstra","Liskov","Knuth","Allen","Backus","Hamilton","Wirth","Perlman","Thompson","O''Neil"]', '$[' || ((i * 7) % 13) || ']'),
       json_extract('["GB","US","NL","CH","FR","DE","IT","ES","SE","JP"]', '$[' || ((i * 3) % 10) || ']')
FROM n;

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)
INSERT INTO books
SELECT i,
       1 + (i * 37) % 120,
       json_extract('["Notes on","A Theory of","The Art of","Structured","Elements of","Patterns in","Letters on","Essays on"]', '$[' || (i % 8) || ']')
         || ' ' ||
       json_extract('["Programming","Computation","Sorting","Compilers","Networks","Proofs","Machines","Data; Volume Two"]', '$[' || ((i * 5) % 8) || ']')
         || ' (' || i || ')',
       1950 + (i * 13) % 75,
       499 + (i * 211) % 6000
FROM n;

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)
INSERT INTO customers
SELECT i,
       'Customer ' || i,
       'customer' || i || '@example.com',
       json_extract('["Lisbon","Oslo","Lyon","Porto","Ghent","Turin","Bergen","Leeds","Graz","Malmo"]', '$[' || ((i * 7) % 10) || ']')
FROM n;

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200)
INSERT INTO orders
SELECT i, 1 + (i * 53) % 400, date('2023-01-01', '+' || ((i * 17) % 730) || ' days')
FROM n;

WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2400)
INSERT INTO order_items
SELECT 1 + (i - 1) / 2, 1 + ((i * 389) % 1500), 1 + (i * 11) % 4
FROM n;
